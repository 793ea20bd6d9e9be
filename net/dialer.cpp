#include "net/dialer.h"

#include <QHostAddress>
#include <QHostInfo>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "net/tcpserver.h"
#include "net/notifier.h"
#include "net/socketerror.h"
#include "platform/application.h"
#include "platform/endpoint.h"
#include "platform/timer.h"

namespace quillan {

namespace {

// A connection that ends sooner than this counts as one more failure in a
// row: a peer that accepts and closes at once is not dialled every second.
constexpr int64_t SteadyConnectionMs = 10000;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

double Jitter() {
  static std::minstd_rand Generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.2)(Generator);
}

// The socket address of a numeric Host (IPv4, or IPv6 with an optional
// scope); false for a name.
bool NumericAddress(const std::string& Host, uint16_t Port, sockaddr_storage& Out, socklen_t& Length) {
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* Found = nullptr;
  const std::string Service = std::to_string(Port);
  if (::getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &Found) != 0 || !Found) return false;
  std::memcpy(&Out, Found->ai_addr, Found->ai_addrlen);
  Length = Found->ai_addrlen;
  ::freeaddrinfo(Found);
  return true;
}

// A dotted IPv4 address strictly (the resolver's numeric form would take
// "127.1"), or any text with a colon that reads as IPv6.
bool IsNumericHost(const std::string& Host) {
  in_addr V4{};
  if (::inet_pton(AF_INET, Host.c_str(), &V4) == 1) return true;
  sockaddr_storage Address{};
  socklen_t Length = 0;
  return Host.find(':') != std::string::npos && NumericAddress(Host, 1, Address, Length);
}

std::string ErrorWords(int32_t Code) { return std::string(SocketErrorText(Code)) + " (" + std::to_string(Code) + ")"; }

// What a failure's words begin with: the address tried, unless the target
// names it already.
std::string Before(const std::string& Address, const std::string& Host) {
  return Address == Host ? std::string() : Address + ": ";
}

}  // namespace

// One target: where it stands, and what its attempt holds.
struct TDialer::TSlot {
  enum class TPhase { Waiting, Resolving, Connecting, Connected };
  TDialTarget Target;
  TPhase Phase = TPhase::Waiting;
  int Failures = 0;             // failures in a row
  int AttemptsSinceConnected = 0;
  std::string LastWords;        // the failure said last for this target
  std::vector<std::string> Addresses;
  size_t Next = 0;
  std::string Address;          // the address tried or connected
  std::string Failure;          // the last address's failure in this attempt
  int Handle = -1;
  std::unique_ptr<TSocketNotifier> Notifier;
  std::unique_ptr<QObject> Lookup;  // a name lookup under way; deleting it drops its answer
  std::unique_ptr<TTimer> Timer;    // the wait, then the connect's deadline
  QPointer<TTcpConnection> Client;
  QMetaObject::Connection Watch;
  int64_t ConnectedAtMs = 0;

  void CloseAttempt() {
    Notifier.reset();
    Lookup.reset();
    if (Handle != -1) ::close(Handle);
    Handle = -1;
  }
  ~TSlot() {
    QObject::disconnect(Watch);
    CloseAttempt();
  }
};

TDialer::TDialer(TTcpServer& Owner, int ConnectionTag, QObject* Parent)
    : QObject(Parent), Server(Owner), Tag(ConnectionTag) {}

TDialer::~TDialer() {
  for (auto& Slot : Slots) QObject::disconnect(Slot->Watch);
}

void TDialer::SetTargets(std::vector<TDialTarget> Targets) {
  std::vector<std::unique_ptr<TSlot>> Kept;
  std::vector<TSlot*> Fresh;
  for (const TDialTarget& Target : Targets) {
    auto Found = std::find_if(Slots.begin(), Slots.end(),
                              [&](const std::unique_ptr<TSlot>& S) { return S && S->Target == Target; });
    if (Found != Slots.end()) {
      Kept.push_back(std::move(*Found));
      continue;
    }
    auto Slot = std::make_unique<TSlot>();
    Slot->Target = Target;
    TSlot* Raw = Slot.get();
    Slot->Timer = std::make_unique<TTimer>(0);
    Slot->Timer->OnTimer = [this, Raw] {
      Raw->Timer->SetEnabled(false);
      if (Raw->Phase == TSlot::TPhase::Connecting) {
        Raw->Failure = Before(Raw->Address, Raw->Target.Host) + "no answer within " + std::to_string(ConnectTimeoutMs / 1000) + " s";
        Raw->CloseAttempt();
        return TryAddress(*Raw);
      }
      Begin(*Raw);
    };
    Fresh.push_back(Raw);
    Kept.push_back(std::move(Slot));
  }
  FTargets = std::move(Targets);
  // Slots no longer named end; their connections close as a peer's close is handled.
  std::vector<std::unique_ptr<TSlot>> Gone = std::move(Slots);
  Slots = std::move(Kept);
  for (auto& Slot : Gone)
    if (Slot) Halt(*Slot, true);
  Gone.clear();
  if (FRunning)
    for (TSlot* Slot : Fresh) Begin(*Slot);
}

void TDialer::Start() {
  if (FRunning) return;
  FRunning = true;
  for (auto& Slot : Slots) {
    Slot->Failures = 0;
    Slot->LastWords.clear();
    Slot->AttemptsSinceConnected = 0;
    Begin(*Slot);
  }
}

void TDialer::Stop() {
  if (!FRunning) return;
  FRunning = false;
  for (auto& Slot : Slots) Halt(*Slot, true);
}

int TDialer::Connected() const {
  return static_cast<int>(std::count_if(Slots.begin(), Slots.end(), [](const std::unique_ptr<TSlot>& S) {
    return S->Phase == TSlot::TPhase::Connected && S->Client;
  }));
}

TDialer::TSlot* TDialer::SlotOf(const TTcpSocket* Client) const {
  if (!Client) return nullptr;
  for (const auto& Slot : Slots)
    if (Slot->Client && Slot->Client.data() == Client) return Slot.get();
  return nullptr;
}

std::string TDialer::Describe(const TTcpSocket* Client) const {
  const TSlot* Slot = SlotOf(Client);
  if (!Slot) return {};
  std::string Text = "Dialled by this bridge (Dial=): " + DialTargetText(Slot->Target);
  if (Slot->Address != Slot->Target.Host) Text += " at " + Slot->Address;
  Text += ", connected after " + std::to_string(Slot->AttemptsSinceConnected) + " attempt(s)";
  return Text;
}

void TDialer::Halt(TSlot& Slot, bool EndConnection) {
  Slot.Timer->SetEnabled(false);
  Slot.CloseAttempt();
  Slot.Phase = TSlot::TPhase::Waiting;
  QObject::disconnect(Slot.Watch);
  if (!EndConnection || !Slot.Client) return;
  TTcpConnection* Client = Slot.Client.data();
  Slot.Client.clear();
  Server.Disconnect(Client);
}

// A new attempt: the name is looked up (numeric addresses need none), then
// its addresses are tried in turn.
void TDialer::Begin(TSlot& Slot) {
  Slot.CloseAttempt();
  Slot.Addresses.clear();
  Slot.Next = 0;
  Slot.Failure.clear();
  if (IsNumericHost(Slot.Target.Host)) {
    Slot.Addresses.push_back(Slot.Target.Host);
    return TryAddress(Slot);
  }
  Slot.Phase = TSlot::TPhase::Resolving;
  Slot.Lookup = std::make_unique<QObject>();
  TSlot* Raw = &Slot;
  QHostInfo::lookupHost(QString::fromStdString(Slot.Target.Host), Slot.Lookup.get(),
                        [this, Raw](const QHostInfo& Info) {
                          std::vector<std::string> Addresses;
                          for (const QHostAddress& Address : Info.addresses()) {
                            const auto Protocol = Address.protocol();
                            if (Protocol != QAbstractSocket::IPv4Protocol && Protocol != QAbstractSocket::IPv6Protocol)
                              continue;
                            Addresses.push_back(Address.toString().toStdString());
                          }
                          std::string Failure;
                          if (Addresses.empty())
                            Failure = "the name does not resolve (" +
                                      (Info.error() == QHostInfo::NoError ? std::string("no address")
                                                                         : Info.errorString().toStdString()) +
                                      ")";
                          Dispatch([&] { Resolved(*Raw, std::move(Addresses), Failure); });
                        });
}

void TDialer::Resolved(TSlot& Slot, std::vector<std::string> Addresses, const std::string& Failure) {
  Slot.Lookup.release()->deleteLater();
  if (Addresses.empty()) return AttemptFailed(Slot, Failure);
  Slot.Addresses = std::move(Addresses);
  Slot.Next = 0;
  TryAddress(Slot);
}

// Connects to the next address of the attempt; when none is left the attempt
// has failed with the last address's words.
void TDialer::TryAddress(TSlot& Slot) {
  while (Slot.Next < Slot.Addresses.size()) {
    Slot.Address = Slot.Addresses[Slot.Next++];
    sockaddr_storage To{};
    socklen_t Length = 0;
    if (!NumericAddress(Slot.Address, Slot.Target.Port, To, Length)) {
      Slot.Failure = Before(Slot.Address, Slot.Target.Host) + "no address to connect to";
      continue;
    }
    ++FAttempts;
    ++Slot.AttemptsSinceConnected;
    Slot.Handle = ::socket(To.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (Slot.Handle < 0) {
      Slot.Failure = Before(Slot.Address, Slot.Target.Host) + ErrorWords(LastSocketError());
      continue;
    }
    int Result;
    do {
      Result = ::connect(Slot.Handle, reinterpret_cast<const sockaddr*>(&To), Length);
    } while (Result != 0 && errno == EINTR);
    if (Result == 0) return ConnectDone(Slot, 0);
    if (errno != EINPROGRESS) {
      Slot.Failure = Before(Slot.Address, Slot.Target.Host) + ErrorWords(LastSocketError());
      Slot.CloseAttempt();
      continue;
    }
    Slot.Phase = TSlot::TPhase::Connecting;
    TSlot* Raw = &Slot;
    Slot.Notifier = std::make_unique<TSocketNotifier>(
        Slot.Handle, TSocketNotifier::TMode::Connecting,
        [this, Raw](int, TSocketEvent Kind, int32_t ErrorCode, int32_t) {
          if (Kind == TSocketEvent::Connect || ErrorCode != 0) ConnectDone(*Raw, ErrorCode);
        });
    if (!Slot.Notifier->Watching()) {
      Slot.Failure = Before(Slot.Address, Slot.Target.Host) + ErrorWords(SocketErrorFromErrno(EMFILE));
      Slot.CloseAttempt();
      continue;
    }
    Slot.Timer->SetInterval(ConnectTimeoutMs);
    Slot.Timer->Restart();
    return;
  }
  AttemptFailed(Slot, Slot.Failure.empty() ? "no address to connect to" : Slot.Failure);
}

void TDialer::ConnectDone(TSlot& Slot, int32_t ErrorCode) {
  Slot.Timer->SetEnabled(false);
  if (ErrorCode != 0) {
    Slot.Failure = Before(Slot.Address, Slot.Target.Host) + ErrorWords(ErrorCode);
    Slot.CloseAttempt();
    return TryAddress(Slot);
  }
  // The notifier of the attempt goes (this may run inside its own
  // notification, which it allows); the server watches the handle from now on.
  Slot.Notifier.reset();
  const int Handle = Slot.Handle;
  Slot.Handle = -1;
  Slot.Phase = TSlot::TPhase::Connected;
  Slot.ConnectedAtMs = NowMs();
  const std::string Text = DialTargetText(Slot.Target);
  TSlot* Raw = &Slot;
  TTcpConnection* Client = Server.Adopt(Handle, Slot.Target.Host, Slot.Target.Port, Tag, [this, Raw](TTcpConnection* Joined) {
    // Known before the bridge hears of it, so the client list can describe it.
    Raw->Client = Joined;
    Raw->Watch = QObject::connect(Joined, &QObject::destroyed, this, [this, Raw] { Lost(*Raw); });
  });
  if (!Client) return Lost(Slot);
  Slot.Failures = 0;
  Slot.LastWords.clear();
  if (OnConnected) OnConnected(Text);
}

void TDialer::AttemptFailed(TSlot& Slot, const std::string& Words) {
  Slot.CloseAttempt();
  ++Slot.Failures;
  Schedule(Slot, DialWaitMs(Slot.Failures, Jitter()));
  if (Words == Slot.LastWords) return;
  Slot.LastWords = Words;
  // The handler may change the targets: nothing of Slot is touched after it.
  if (OnFailure) OnFailure(DialTargetText(Slot.Target), Words);
}

// The connection made has ended (its peer closed or failed, or it was ended
// here): dialled again after the wait.
void TDialer::Lost(TSlot& Slot) {
  QObject::disconnect(Slot.Watch);
  Slot.Client.clear();
  if (Slot.Phase != TSlot::TPhase::Connected) return;
  Slot.Phase = TSlot::TPhase::Waiting;
  if (!FRunning) return;
  Slot.Failures = NowMs() - Slot.ConnectedAtMs < SteadyConnectionMs ? Slot.Failures + 1 : 1;
  Slot.AttemptsSinceConnected = 0;
  Schedule(Slot, DialWaitMs(Slot.Failures, Jitter()));
}

void TDialer::Schedule(TSlot& Slot, int WaitMs) {
  Slot.Phase = TSlot::TPhase::Waiting;
  Slot.Timer->SetInterval(std::max(WaitMs, 1));
  Slot.Timer->Restart();
}

}  // namespace quillan
