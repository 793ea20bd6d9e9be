#include "net/SimpleTCP.h"

#include <QPointer>
#include <QTimerEvent>

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/notifier.h"
#include "net/wsaerrors.h"

namespace {

// Serial numbers are never reused, so a number identifies one connection even
// after Linux has handed its descriptor to another.
uint64_t NextSerial = 1;

bool PendingCount(int32_t Socket, int32_t& Count) {
  int Value = 0;
  if (::ioctl(Socket, FIONREAD, &Value) != 0) return false;
  Count = Value;
  return true;
}

std::string DottedAddress(const in_addr& Address) {
  char Text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &Address, Text, sizeof Text);
  return Text;
}

// Runs a clean-up step from a destructor: nothing may leave it, so a failure
// reported there goes to the application's failure hook.
template <class F>
void FromDestructor(F&& Body) noexcept {
  try {
    Body();
  } catch (...) {
    TApplication::Instance().HandleException(std::current_exception());
  }
}

}  // namespace

// ---- TProofList -------------------------------------------------------------

int TProofList::IndexOf(const TSimpleTCPClient* Item) const {
  for (size_t I = 0; I < Items.size(); ++I)
    if (Items[I] == Item) return static_cast<int>(I);
  return -1;
}

void TProofList::Clear() {
  while (!Items.empty()) {
    TSimpleTCPClient* Item = Items.back();
    Items.pop_back();
    delete Item;
  }
}

// ---- TTimerComponent --------------------------------------------------------

TTimerComponent::TTimerComponent(QObject* Owner) : QObject(Owner) {}

TTimerComponent::~TTimerComponent() {
  Destroying = true;
  if (TimerId) killTimer(TimerId);
}

void TTimerComponent::SetTimerEnabled(bool Value) {
  if (Value == FTimerEnabled) return;
  FTimerEnabled = Value;
  UpdateTimer();
}

void TTimerComponent::SetTimerInterval(int Value) {
  if (Value == FTimerInterval) return;
  FTimerInterval = Value;
  UpdateTimer();
}

// Every call starts a new full period. An interval of 0 or less gives no ticks.
void TTimerComponent::UpdateTimer() {
  if (TimerId) {
    killTimer(TimerId);
    TimerId = 0;
  }
  if (Destroying || !FTimerEnabled || !CanStartTimer() || FTimerInterval <= 0) return;
  TimerId = startTimer(FTimerInterval, Qt::PreciseTimer);
  if (!TimerId) throw EOutOfResources("Not enough timers available");
}

void TTimerComponent::timerEvent(QTimerEvent* Event) {
  if (Event->timerId() != TimerId || TimerId == 0) return QObject::timerEvent(Event);
  Dispatch([this] { TimerTick(); });
}

// ---- TCustomSocket ----------------------------------------------------------

TCustomSocket::TCustomSocket(QObject* Owner) : TTimerComponent(Owner), FSerial(NextSerial++) {}

TCustomSocket::~TCustomSocket() {
  Destroying = true;
  FromDestructor([this] { TCustomSocket::Close(); });
}

size_t TCustomSocket::UnsentBytes() const { return Notifier ? Notifier->Unsent() : 0; }

void TCustomSocket::ChangeListen(bool Value) {
  if (Value == FListen) return;
  FListen = Value;
  if (Value)
    Open();
  else
    Close();
}

void TCustomSocket::PauseReading(TCustomSocket* Client, bool Paused) {
  if (Client && Client->Notifier) Client->Notifier->SetReadPaused(Paused);
}

void TCustomSocket::ChangeHost(const std::string& Value) {
  if (Value == FHost) return;
  if (!FListen) {
    FHost = Value;
    return;
  }
  if (!AllowChangeHostAndPortOnConnection) throw Exception("Cannot change Host while active");
  ChangeListen(false);
  FHost = Value;
  ChangeListen(true);
}

void TCustomSocket::ChangePort(uint16_t Value) {
  if (Value == FPort) return;
  if (!FListen) {
    FPort = Value;
    return;
  }
  if (!AllowChangeHostAndPortOnConnection) throw Exception("Cannot change Port while active");
  ChangeListen(false);
  FPort = Value;
  ChangeListen(true);
}

void TCustomSocket::HandleError(int32_t Socket, int32_t ErrorCode) {
  const std::string Text = WsaErrorText(ErrorCode);
  if (OnError)
    OnError(this, Socket, ErrorCode, Text);
  else
    throw Exception(Text);
}

// Abortive close: with a zero linger time close() drops unsent bytes and resets
// the connection. The sending direction is not shut down first: a FIN ahead of
// the reset would let the peer read an orderly end instead.
void TCustomSocket::Close() {
  if (FSocket == -1) return;
  Notifier.reset();
  const int32_t Handle = FSocket;
  const linger Abort{1, 0};
  ::setsockopt(Handle, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  // Linux releases the descriptor even when close() reports an error; keeping
  // the number would later close whatever reused it.
  FSocket = -1;
  if (::close(Handle) != 0) HandleError(Handle, LastWsaError());
}

void TCustomSocket::SocketNotification(int32_t Socket, int Kind, int32_t ErrorCode) {
  if (ErrorCode != 0) return HandleError(Socket, ErrorCode);
  switch (Kind) {
    case FD_READ: return ReadNotification(Socket);
    case FD_ACCEPT:
    case FD_CONNECT: return HandleConnect();
    case FD_CLOSE: return HandleClose(Socket);
    default: return;
  }
}

// Gathers every byte pending on Socket, in arrival order, into one stream and
// hands it to HandleRead once.
void TCustomSocket::ReadNotification(int32_t Socket) {
  int32_t Pending = 0;
  if (!TSocketNotifier::TakeAnnouncedPending(Socket, Pending) && !PendingCount(Socket, Pending))
    return HandleError(Socket, LastWsaError());
  if (Pending == 0) return;
  TCustomSocket* Connection = this;
  if (Clients) {
    Connection = nullptr;
    for (int I = 0; I < Clients->Count() && !Connection; ++I)
      if ((*Clients)[I]->FSocket == Socket) Connection = (*Clients)[I];
    if (!Connection) return;
  }
  // A data-available handler may end the connection; then the loop must not
  // query a descriptor that is closed or already someone else's.
  QPointer<TCustomSocket> Alive(Connection);
  TMemoryStream Stream;
  bool Handled;
  do {
    Handled = false;
    HandleDataAvailable(Connection, Pending, Handled);
    if (!Handled) {
      if (ReceiveStream(Connection, Stream, Pending) <= 0) return;
    } else if (Alive.isNull() || Connection->FSocket != Socket) {
      return;
    }
    if (!PendingCount(Socket, Pending)) return HandleError(Socket, LastWsaError());
  } while (Pending != 0);
  if (!Handled) HandleRead(Connection, Stream);
}

int32_t TCustomSocket::ReceiveBuffer(TCustomSocket* Client, char* Buffer, int32_t Size) {
  const int32_t Handle = Client->FSocket;
  ssize_t Count;
  do {
    Count = ::recv(Handle, Buffer, Size > 0 ? static_cast<size_t>(Size) : 0, 0);
  } while (Count < 0 && errno == EINTR);
  const int Error = errno;
  if (Client->Notifier) Client->Notifier->Rearm();
  if (Count > 0) return static_cast<int32_t>(Count);
  if (Count == 0) {
    HandleClose(Handle);
    return 0;
  }
  HandleError(Handle, WsaErrorFromErrno(Error));
  return -1;
}

// Receives straight into the tail of Stream: no second buffer, no extra copy.
int32_t TCustomSocket::ReceiveStream(TCustomSocket* Client, TMemoryStream& Stream, int32_t Size) {
  if (Size <= 0) return 0;
  const size_t Start = Stream.size();
  Stream.resize(Start + static_cast<size_t>(Size));
  int32_t Count;
  try {
    Count = ReceiveBuffer(Client, Stream.data() + Start, Size);
  } catch (...) {
    Stream.resize(Start);
    throw;
  }
  Stream.resize(Start + static_cast<size_t>(Count > 0 ? Count : 0));
  return Count;
}

int32_t TCustomSocket::SendBuffer(TCustomSocket* Client, const char* Buffer, int32_t Length) {
  if (!Client || Client->FSocket == -1 || Length <= 0) return 0;
  const int32_t Handle = Client->FSocket;
  if (!Client->Notifier) {
    // Not watched (cannot happen for an open component): one plain send.
    const ssize_t Sent = ::send(Handle, Buffer, static_cast<size_t>(Length), MSG_NOSIGNAL);
    if (Sent >= 0) return static_cast<int32_t>(Sent);
    HandleError(Handle, LastWsaError());
    return -1;
  }
  int Error = 0;
  switch (Client->Notifier->Send(Buffer, static_cast<size_t>(Length), MaxSendBacklog, Error)) {
    case TSocketNotifier::TSendResult::Done: return Length;
    case TSocketNotifier::TSendResult::Failed: HandleError(Handle, WsaErrorFromErrno(Error)); return -1;
    case TSocketNotifier::TSendResult::Overflow: HandleError(Handle, WsaErrorFromErrno(EWOULDBLOCK)); return -1;
  }
  return -1;
}

// ---- TSimpleTCPClient -------------------------------------------------------

TSimpleTCPClient::TSimpleTCPClient(QObject* Owner) : TCustomSocket(Owner) { SetAutoReconnectInterval(20000); }

TSimpleTCPClient::~TSimpleTCPClient() {
  Destroying = true;
  FromDestructor([this] { ChangeListen(false); });
}

void TSimpleTCPClient::ChangeListen(bool Value) {
  if (Value == FListen) return;
  ConnectedFlag = false;
  TCustomSocket::ChangeListen(Value);
}

void TSimpleTCPClient::Open() {
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(FPort);
  if (!::inet_aton(FHost.c_str(), &Address.sin_addr)) {
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    if (::getaddrinfo(FHost.c_str(), nullptr, &Hints, &Found) != 0 || !Found) {
      // The resolver's own error is not passed on.
      return HandleError(-1, WsaErrorFromErrno(EFAULT));
    }
    Address.sin_addr = reinterpret_cast<const sockaddr_in*>(Found->ai_addr)->sin_addr;
    ::freeaddrinfo(Found);
  }
  const int Handle = CreateStreamSocket();
  if (Handle < 0) return HandleError(-1, LastWsaError());
  FSocket = Handle;
  Notifier = std::make_unique<TSocketNotifier>(Handle, this, TSocketNotifier::TMode::Connecting);
  if (::connect(Handle, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0 && errno != EINPROGRESS &&
      errno != EINTR)
    HandleError(Handle, LastWsaError());
}

void TSimpleTCPClient::Close() {
  SetTimerEnabled(false);
  TCustomSocket::Close();
  if (!Destroying && OnDisconnected) OnDisconnected(this);
}

void TSimpleTCPClient::HandleConnect() {
  SetTimerEnabled(false);
  ConnectedFlag = true;
  if (OnConnected) OnConnected(this);
}

void TSimpleTCPClient::HandleClose(int32_t) {
  ChangeListen(false);
  if (Destroying) return;
  HandleConnectionLost();
}

void TSimpleTCPClient::HandleConnectionLost() {
  if (OnConnectionLost) OnConnectionLost(this);
  if (AutoReconnect) SetConnected(true);
}

void TSimpleTCPClient::HandleError(int32_t Socket, int32_t ErrorCode) {
  const bool WasConnected = ConnectedFlag;
  ChangeListen(false);
  if (WasConnected)
    HandleConnectionLost();
  else
    SetTimerEnabled(true);
  TCustomSocket::HandleError(Socket, ErrorCode);
}

// While an attempt is under way Listen is already true and this changes nothing.
void TSimpleTCPClient::TimerTick() { SetConnected(true); }

void TSimpleTCPClient::HandleDataAvailable(TCustomSocket*, int32_t DataSize, bool& Handled) {
  Handled = static_cast<bool>(OnDataAvailable);
  if (Handled) OnDataAvailable(this, DataSize);
}

void TSimpleTCPClient::HandleRead(TCustomSocket*, TMemoryStream& Stream) {
  if (OnRead) OnRead(this, Stream);
}

// ---- TSimpleTCPServer -------------------------------------------------------

TSimpleTCPServer::TSimpleTCPServer(QObject* Owner) : TCustomSocket(Owner) { Clients = &OwnClients; }

TSimpleTCPServer::~TSimpleTCPServer() {
  Destroying = true;
  FromDestructor([this] { ChangeListen(false); });
  OwnClients.Clear();
}

// Listens on every local IPv4 address. SO_REUSEADDR gives the bind rules of the
// original platform: a port another listener holds still fails with 10048, a
// port with only closed connections lingering on it does not.
void TSimpleTCPServer::Open() {
  const int Handle = CreateStreamSocket();
  if (Handle < 0) return HandleError(-1, LastWsaError());
  FSocket = Handle;
  const int On = 1;
  ::setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Host narrows listening to one local address; a text that is no dotted
  // IPv4 address fails as an address this machine does not have.
  if (!FHost.empty() && ::inet_pton(AF_INET, FHost.c_str(), &Address.sin_addr) != 1)
    return HandleError(Handle, WsaErrorFromErrno(EADDRNOTAVAIL));
  Address.sin_port = htons(FPort);
  if (::bind(Handle, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0)
    return HandleError(Handle, LastWsaError());
  if (::listen(Handle, 5) != 0) return HandleError(Handle, LastWsaError());
  Notifier = std::make_unique<TSocketNotifier>(Handle, this, TSocketNotifier::TMode::Listening);
}

// Drops every connection, newest first, with a reset and without events, then
// closes the listening handle.
void TSimpleTCPServer::Close() {
  Clients->Clear();
  TCustomSocket::Close();
}

void TSimpleTCPServer::HandleConnect() {
  if (FSocket == -1) return;
  sockaddr_in Peer{};
  socklen_t PeerLength = sizeof Peer;
  const int Handle =
      ::accept4(FSocket, reinterpret_cast<sockaddr*>(&Peer), &PeerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const int Error = errno;
  if (Notifier) Notifier->Rearm();
  if (Handle < 0) {
    // Nothing waits any more (another process took it): no connection, no error.
    if (Error == EAGAIN || Error == EINTR) return;
    return HandleError(-1, WsaErrorFromErrno(Error));
  }
  auto* Client = new TSimpleTCPClient(this);
  Client->FSocket = Handle;
  Client->FHost = DottedAddress(Peer.sin_addr);
  Client->FPort = FPort;
  Client->FListen = true;
  Client->Notifier = std::make_unique<TSocketNotifier>(Handle, this, TSocketNotifier::TMode::Connected);
  bool Accept = true;
  if (OnAccept) OnAccept(this, Client, Accept);
  if (!Accept) {
    delete Client;
    return;
  }
  Clients->Add(Client);
  if (OnClientConnected) OnClientConnected(this, Client);
}

// An orderly close by the peer. Bytes still unread are dropped with the object.
void TSimpleTCPServer::HandleClose(int32_t Socket) {
  for (int I = 0; I < Clients->Count(); ++I) {
    TSimpleTCPClient* Client = (*Clients)[I];
    if (Client->FSocket != Socket) continue;
    Clients->Delete(I);
    if (!Destroying && OnClientDisconnected) OnClientDisconnected(this, Client);
    delete Client;
    return;
  }
}

void TSimpleTCPServer::HandleError(int32_t Socket, int32_t ErrorCode) {
  if (Socket == FSocket) {
    ChangeListen(false);
  } else {
    for (int I = Clients->Count() - 1; I >= 0; --I) {
      TSimpleTCPClient* Client = (*Clients)[I];
      if (Client->FSocket != Socket) continue;
      Clients->Delete(I);
      delete Client;
      break;
    }
  }
  TCustomSocket::HandleError(Socket, ErrorCode);
}

void TSimpleTCPServer::HandleDataAvailable(TCustomSocket* Client, int32_t DataSize, bool& Handled) {
  Handled = static_cast<bool>(OnClientDataAvailable);
  if (Handled) OnClientDataAvailable(this, static_cast<TSimpleTCPClient*>(Client), DataSize);
}

void TSimpleTCPServer::HandleRead(TCustomSocket* Client, TMemoryStream& Stream) {
  if (OnClientRead) OnClientRead(this, static_cast<TSimpleTCPClient*>(Client), Stream);
}

std::string TSimpleTCPServer::LocalHostName() const {
  char Name[260] = {};
  if (::gethostname(Name, sizeof Name - 1) != 0) return {};
  return Name;
}

std::string TSimpleTCPServer::LocalIP() const {
  const std::string Name = LocalHostName();
  if (Name.empty()) return {};
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  addrinfo* Found = nullptr;
  if (::getaddrinfo(Name.c_str(), nullptr, &Hints, &Found) != 0 || !Found) return {};
  const std::string Address = DottedAddress(reinterpret_cast<const sockaddr_in*>(Found->ai_addr)->sin_addr);
  ::freeaddrinfo(Found);
  return Address;
}
