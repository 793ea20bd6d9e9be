#include "net/SimpleTCP.h"

#include <QPointer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/keepalive.h"
#include "net/wsaerrors.h"
#include "platform/endpoint.h"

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

// Creates a non-blocking, close-on-exec TCP socket of Family (AF_INET or
// AF_INET6); -1 with errno set on failure.
int CreateStreamSocket(int Family = AF_INET) {
  return ::socket(Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

// The socket address of Host and Port: the IPv6 wildcard (a server's every
// address of both families) for an empty Host, or the one address Host names,
// a dotted IPv4 address (strictly a.b.c.d, as inet_pton reads it) or an IPv6
// address with an optional scope ("fe80::1%eth0"). False for any other text.
bool NumericAddress(const std::string& Host, uint16_t Port, sockaddr_storage& Out, socklen_t& Length) {
  Out = {};
  auto& V4 = reinterpret_cast<sockaddr_in&>(Out);
  auto& V6 = reinterpret_cast<sockaddr_in6&>(Out);
  if (Host.empty()) {
    V6.sin6_family = AF_INET6;
    V6.sin6_addr = in6addr_any;
    V6.sin6_port = htons(Port);
    Length = sizeof V6;
    return true;
  }
  if (::inet_pton(AF_INET, Host.c_str(), &V4.sin_addr) == 1) {
    V4.sin_family = AF_INET;
    V4.sin_port = htons(Port);
    Length = sizeof V4;
    return true;
  }
  // Only a text with a colon is read as IPv6: the resolver's numeric form
  // would also take IPv4 shorthand ("127.1"), which a bad Bind has always been.
  if (Host.find(':') == std::string::npos) return false;
  addrinfo Hints{};
  Hints.ai_family = AF_INET6;
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* Found = nullptr;
  if (::getaddrinfo(Host.c_str(), nullptr, &Hints, &Found) != 0 || !Found) return false;
  std::memcpy(&V6, Found->ai_addr, sizeof V6);
  ::freeaddrinfo(Found);
  V6.sin6_port = htons(Port);
  Length = sizeof V6;
  return true;
}

// Sets a boolean socket option. A failure changes nothing the window shows;
// it is written as one line to standard error, so a service's journal has it.
void SetFlag(int Handle, int Option, const char* Name) {
  const int On = 1;
  if (::setsockopt(Handle, SOL_SOCKET, Option, &On, sizeof On) != 0)
    std::fprintf(stderr, "Socket option %s not set: %s\n", Name, std::strerror(errno));
}

// Urgent data has no meaning for this program. Taken inline it is an ordinary
// byte of the stream; left out of band, a connection's readiness could show
// bytes no plain receive ever returns.
void TakeUrgentInline(int Handle) { SetFlag(Handle, SO_OOBINLINE, "SO_OOBINLINE"); }

// Every connection takes a descriptor, and the usual soft limit (1024) would
// turn clients away long before the system has to. Raised to the hard limit,
// once, when a server first listens; a failure leaves the limit as it was.
void RaiseDescriptorLimit() {
  static bool Raised = false;
  if (Raised) return;
  Raised = true;
  rlimit Limit{};
  if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur >= Limit.rlim_max) return;
  Limit.rlim_cur = Limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &Limit) != 0)
    std::fprintf(stderr, "Descriptor limit not raised: %s\n", std::strerror(errno));
}

// Accept failures that say the process or system is out of descriptors or
// memory: they last until something is released.
bool OutOfResources(int Error) { return Error == EMFILE || Error == ENFILE || Error == ENOBUFS || Error == ENOMEM; }

}  // namespace

// ---- TProofList -------------------------------------------------------------

int TProofList::IndexOf(const TSimpleTCPClient* Item) const {
  for (size_t I = 0; I < Items.size(); ++I)
    if (Items[I] == Item) return static_cast<int>(I);
  return -1;
}

void TProofList::MoveToFront(int Index) {
  if (Index <= 0 || Index >= Count()) return;
  const auto Moved = Items.begin() + Index;
  std::rotate(Items.begin(), Moved, Moved + 1);
}

void TProofList::Clear() {
  while (!Items.empty()) {
    TSimpleTCPClient* Item = Items.back();
    Items.pop_back();
    delete Item;
  }
}

// ---- TTimerComponent --------------------------------------------------------

TTimerComponent::TTimerComponent(QObject* Owner) : QObject(Owner) {
  Timer.OnTimer = [this] { TimerTick(); };
}

TTimerComponent::~TTimerComponent() {
  Destroying = true;
  Timer.SetEnabled(false);
}

void TTimerComponent::SetTimerEnabled(bool Value) {
  if (Value == FTimerEnabled) return;
  FTimerEnabled = Value;
  UpdateTimer();
}

void TTimerComponent::SetTimerInterval(int Value) {
  if (Value == Timer.Interval()) return;
  Timer.SetEnabled(false);
  Timer.SetInterval(Value);
  UpdateTimer();
}

// Every call starts a new full period. An interval of 0 or less gives no ticks.
void TTimerComponent::UpdateTimer() {
  Timer.SetEnabled(false);
  if (!Destroying && FTimerEnabled && CanStartTimer()) Timer.SetEnabled(true);
}

// ---- TCustomSocket ----------------------------------------------------------

TCustomSocket::TCustomSocket(QObject* Owner) : TTimerComponent(Owner), FSerial(NextSerial++) {}

TCustomSocket::~TCustomSocket() {
  Destroying = true;
  Dispatch([this] { TCustomSocket::Close(); });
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
  if (Value != FHost) ChangeWhileOpen("Host", [&] { FHost = Value; });
}

void TCustomSocket::ChangePort(uint16_t Value) {
  if (Value != FPort) ChangeWhileOpen("Port", [&] { FPort = Value; });
}

void TCustomSocket::ChangeWhileOpen(const char* What, const std::function<void()>& Store) {
  if (!FListen) return Store();
  if (!AllowChangeHostAndPortOnConnection) throw Exception(std::string("Cannot change ") + What + " while active");
  ChangeListen(false);
  Store();
  ChangeListen(true);
}

std::unique_ptr<TSocketNotifier> TCustomSocket::Watch(int Handle, TSocketNotifier::TMode Mode,
                                                       TCustomSocket* Connection) {
  return std::make_unique<TSocketNotifier>(
      Handle, Mode, [this, Connection](int Socket, int Kind, int32_t ErrorCode, int32_t Pending) {
        SocketNotification(Socket, Kind, ErrorCode, Pending, Connection);
      });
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

void TCustomSocket::SocketNotification(int32_t Socket, int Kind, int32_t ErrorCode, int32_t Pending,
                                       TCustomSocket* Connection) {
  if (ErrorCode != 0) return HandleError(Socket, ErrorCode);
  switch (Kind) {
    case FD_READ: return ReadNotification(Socket, Pending, Connection);
    case FD_ACCEPT:
    case FD_CONNECT: return HandleConnect();
    case FD_CLOSE: return HandleClose(Socket);
    default: return;
  }
}

// Hands what was pending on Socket when the notification came, at most
// MaxReadChunk bytes, to HandleRead as one stream, or tells a data-available
// handler of that count. Bytes beyond it are announced again once the event
// loop has served everything else.
void TCustomSocket::ReadNotification(int32_t Socket, int32_t Pending, TCustomSocket* Connection) {
  if (Pending < 0 && !PendingCount(Socket, Pending)) return HandleError(Socket, LastWsaError());
  if (Pending == 0) return;
  if (Clients && Connection) {
    // A connection's own watcher names it; one that is not (or no longer)
    // among the server's connections is ignored.
    if (!Connection->Listed) return;
  } else if (Clients) {
    for (int I = 0; I < Clients->Count() && !Connection; ++I)
      if ((*Clients)[I]->FSocket == Socket) Connection = (*Clients)[I];
    if (!Connection) return;
  } else {
    Connection = this;
  }
  const int32_t Size = std::min(Pending, MaxReadChunk);
  bool Handled = false;
  HandleDataAvailable(Connection, Size, Handled);
  if (Handled) return;
  TMemoryStream Stream;
  if (ReceiveStream(Connection, Stream, Size) <= 0) return;
  HandleRead(Connection, Stream);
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

TSimpleTCPClient::TSimpleTCPClient(QObject* Owner) : TCustomSocket(Owner) {}

TSimpleTCPClient::~TSimpleTCPClient() {
  Destroying = true;
  Dispatch([this] { ChangeListen(false); });
}

// A connection object is opened by its server's accept and never opens
// itself; its notifications go to the server.
void TSimpleTCPClient::Open() {}
void TSimpleTCPClient::HandleConnect() {}
void TSimpleTCPClient::HandleClose(int32_t) {}
void TSimpleTCPClient::HandleDataAvailable(TCustomSocket*, int32_t, bool& Handled) { Handled = false; }
void TSimpleTCPClient::HandleRead(TCustomSocket*, TMemoryStream&) {}

// ---- TSimpleTCPServer -------------------------------------------------------

TSimpleTCPServer::TSimpleTCPServer(QObject* Owner) : TCustomSocket(Owner) { Clients = &OwnClients; }

TSimpleTCPServer::~TSimpleTCPServer() {
  Destroying = true;
  Dispatch([this] { ChangeListen(false); });
  OwnClients.Clear();
}

// Listens on every local address of both families with one dual-stack IPv6
// socket (IPV6_V6ONLY off): IPv4 clients arrive on it as mapped addresses,
// so one descriptor and one accept path serve both, and the port is taken
// for both families at once or not at all. A machine without IPv6 (the
// socket cannot be made) gets the IPv4 wildcard instead. SO_REUSEADDR lets a
// restarted program take its port back at once while connections it closed
// still linger there; a port another listener holds still fails with 10048.
// The backlog is the system's maximum: a full queue drops a connecting
// client's SYN, and the client then waits seconds to retry.
void TSimpleTCPServer::Open() {
  RaiseDescriptorLimit();
  sockaddr_storage Address{};
  socklen_t Length = 0;
  // A text that is no address fails as an address this machine does not have,
  // after the socket is made, as it always has.
  const bool Known = NumericAddress(FHost, FPort, Address, Length);
  int Handle = CreateStreamSocket(Known ? Address.ss_family : AF_INET);
  if (Handle < 0 && FHost.empty() && errno == EAFNOSUPPORT) {
    auto& V4 = reinterpret_cast<sockaddr_in&>(Address);
    V4 = sockaddr_in{};
    V4.sin_family = AF_INET;
    V4.sin_addr.s_addr = htonl(INADDR_ANY);
    V4.sin_port = htons(FPort);
    Length = sizeof V4;
    Handle = CreateStreamSocket(AF_INET);
  }
  if (Handle < 0) return HandleError(-1, LastWsaError());
  FSocket = Handle;
  SetFlag(Handle, SO_REUSEADDR, "SO_REUSEADDR");
  if (!Known) return HandleError(Handle, WsaErrorFromErrno(EADDRNOTAVAIL));
  if (Address.ss_family == AF_INET6) {
    // Both families on "::"; the system's default (net.ipv6.bindv6only) may differ.
    const int Off = 0;
    if (::setsockopt(Handle, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off) != 0)
      std::fprintf(stderr, "Socket option IPV6_V6ONLY not cleared: %s\n", std::strerror(errno));
  }
  if (::bind(Handle, reinterpret_cast<const sockaddr*>(&Address), Length) != 0)
    return HandleError(Handle, LastWsaError());
  if (::listen(Handle, SOMAXCONN) != 0) return HandleError(Handle, LastWsaError());
  Notifier = Watch(Handle, TSocketNotifier::TMode::Listening);
  // The set that watches every socket takes a descriptor of its own.
  if (!Notifier->Watching()) return HandleError(Handle, WsaErrorFromErrno(EMFILE));
}

// Drops every connection, newest first, with a reset and without events, then
// closes the listening handle.
void TSimpleTCPServer::Close() {
  SetTimerEnabled(false);
  AcceptFailing = false;
  Clients->Clear();
  TCustomSocket::Close();
}

void TSimpleTCPServer::BackOffAccepting() {
  if (Notifier) Notifier->SetReadPaused(true);
  SetTimerInterval(AcceptRetryMs);
  SetTimerEnabled(true);
}

void TSimpleTCPServer::ResumeAccepting() {
  if (!TimerEnabled()) return;
  SetTimerEnabled(false);
  if (Notifier) Notifier->SetReadPaused(false);
}

void TSimpleTCPServer::TimerTick() { ResumeAccepting(); }

void TSimpleTCPServer::HandleConnect() {
  if (FSocket == -1) return;
  sockaddr_storage Peer{};
  socklen_t PeerLength = sizeof Peer;
  const int Handle =
      ::accept4(FSocket, reinterpret_cast<sockaddr*>(&Peer), &PeerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const int Error = errno;
  if (Notifier) Notifier->Rearm();
  if (Handle < 0) {
    // Nothing waits any more (another process took it): no connection, no error.
    if (Error == EAGAIN || Error == EINTR) return;
    if (OutOfResources(Error)) {
      BackOffAccepting();
      if (AcceptFailing) return;
      AcceptFailing = true;
    }
    return HandleError(-1, WsaErrorFromErrno(Error));
  }
  AcceptFailing = false;
  TakeUrgentInline(Handle);
  ApplyKeepAlive(Handle, KeepAliveFor(KeepAliveSeconds));
  auto* Client = new TSimpleTCPClient(this);
  Client->FSocket = Handle;
  // An IPv4 client on the dual-stack socket is written as plain IPv4.
  TEndpoint PeerEnd;
  EndpointOfSocketAddress(&Peer, PeerLength, PeerEnd);
  Client->FHost = AddressText(PeerEnd);
  Client->FPort = FPort;
  Client->FListen = true;
  Client->Notifier = Watch(Handle, TSocketNotifier::TMode::Connected, Client);
  bool Accept = true;
  if (OnAccept) OnAccept(this, Client, Accept);
  if (!Accept) {
    delete Client;
    return;
  }
  Clients->Add(Client);
  Client->Listed = true;
  if (OnClientConnected) OnClientConnected(this, Client);
}

// An orderly close by the peer, found once every byte it sent has been read
// (or Disconnect, which drops unread bytes with the object). The object goes
// whether or not the handler returns: a handler that throws must not leave the
// connection and its descriptor behind.
void TSimpleTCPServer::HandleClose(int32_t Socket) {
  for (int I = 0; I < Clients->Count(); ++I) {
    if ((*Clients)[I]->FSocket != Socket) continue;
    std::unique_ptr<TSimpleTCPClient> Departing((*Clients)[I]);
    Clients->Delete(I);
    Departing->Listed = false;
    ResumeAccepting();
    if (!Destroying && OnClientDisconnected) OnClientDisconnected(this, Departing.get());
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
      ResumeAccepting();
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

