#include "net/tcpserver.h"

#include <QPointer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/keepalive.h"
#include "net/socketerror.h"
#include "platform/endpoint.h"

namespace quillan {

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

// A listening socket on Port of Host (TTcpServer gives the rules of
// Host). Error 0: the handle listens. Otherwise Error is the socket error
// number and the handle returned is the one made before the failure (-1 when
// none was), for the caller to close as its error report does.
int MakeListeningSocket(const std::string& Host, uint16_t Port, int32_t& Error) {
  sockaddr_storage Address{};
  socklen_t Length = 0;
  // A text that is no address fails as an address this machine does not have,
  // after the socket is made, as it always has.
  const bool Known = NumericAddress(Host, Port, Address, Length);
  int Handle = CreateStreamSocket(Known ? Address.ss_family : AF_INET);
  if (Handle < 0 && Host.empty() && errno == EAFNOSUPPORT) {
    auto& V4 = reinterpret_cast<sockaddr_in&>(Address);
    V4 = sockaddr_in{};
    V4.sin_family = AF_INET;
    V4.sin_addr.s_addr = htonl(INADDR_ANY);
    V4.sin_port = htons(Port);
    Length = sizeof V4;
    Handle = CreateStreamSocket(AF_INET);
  }
  Error = 0;
  if (Handle < 0) {
    Error = LastSocketError();
    return -1;
  }
  SetFlag(Handle, SO_REUSEADDR, "SO_REUSEADDR");
  if (!Known) {
    Error = SocketErrorFromErrno(EADDRNOTAVAIL);
    return Handle;
  }
  // A link-local address names no address of this machine until its
  // interface is given; the kernel would say EINVAL.
  if (const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address);
      Address.ss_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&V6.sin6_addr) && V6.sin6_scope_id == 0) {
    Error = SocketErrorFromErrno(EADDRNOTAVAIL);
    return Handle;
  }
  if (Address.ss_family == AF_INET6) {
    // Both families on "::"; the system's default (net.ipv6.bindv6only) may differ.
    const int Off = 0;
    if (::setsockopt(Handle, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off) != 0)
      std::fprintf(stderr, "Socket option IPV6_V6ONLY not cleared: %s\n", std::strerror(errno));
  }
  if (::bind(Handle, reinterpret_cast<const sockaddr*>(&Address), Length) != 0 || ::listen(Handle, SOMAXCONN) != 0)
    Error = LastSocketError();
  return Handle;
}

}  // namespace

// ---- TConnectionList -------------------------------------------------------------

int TConnectionList::IndexOf(const TTcpConnection* Item) const {
  for (size_t I = 0; I < Items.size(); ++I)
    if (Items[I] == Item) return static_cast<int>(I);
  return -1;
}

void TConnectionList::MoveToFront(int Index) {
  if (Index <= 0 || Index >= Count()) return;
  const auto Moved = Items.begin() + Index;
  std::rotate(Items.begin(), Moved, Moved + 1);
}

void TConnectionList::Clear() {
  while (!Items.empty()) {
    TTcpConnection* Item = Items.back();
    Items.pop_back();
    delete Item;
  }
}

// ---- TTimedObject --------------------------------------------------------

TTimedObject::TTimedObject(QObject* Owner) : QObject(Owner) {
  Timer.OnTimer = [this] { TimerTick(); };
}

TTimedObject::~TTimedObject() {
  Destroying = true;
  Timer.SetEnabled(false);
}

void TTimedObject::SetTimerEnabled(bool Value) {
  if (Value == FTimerEnabled) return;
  FTimerEnabled = Value;
  UpdateTimer();
}

void TTimedObject::SetTimerInterval(int Value) {
  if (Value == Timer.Interval()) return;
  Timer.SetEnabled(false);
  Timer.SetInterval(Value);
  UpdateTimer();
}

// Every call starts a new full period. An interval of 0 or less gives no ticks.
void TTimedObject::UpdateTimer() {
  Timer.SetEnabled(false);
  if (!Destroying && FTimerEnabled && CanStartTimer()) Timer.SetEnabled(true);
}

// ---- TTcpSocket ----------------------------------------------------------

TTcpSocket::TTcpSocket(QObject* Owner) : TTimedObject(Owner), FSerial(NextSerial++) {}

TTcpSocket::~TTcpSocket() {
  Destroying = true;
  Dispatch([this] { TTcpSocket::Close(); });
}

size_t TTcpSocket::UnsentBytes() const { return Notifier ? Notifier->Unsent() : 0; }

void TTcpSocket::ChangeListen(bool Value) {
  if (Value == FListen) return;
  FListen = Value;
  if (Value)
    Open();
  else
    Close();
}

void TTcpSocket::PauseReading(TTcpSocket* Client, bool Paused) {
  if (Client && Client->Notifier) Client->Notifier->SetReadPaused(Paused);
}

bool TTcpSocket::SetReadLowWater(TTcpSocket* Client, int32_t Bytes) {
  if (!Client || Client->FSocket == -1) return false;
  const int Mark = std::max<int32_t>(Bytes, 1);
  return ::setsockopt(Client->FSocket, SOL_SOCKET, SO_RCVLOWAT, &Mark, sizeof Mark) == 0;
}

void TTcpSocket::ChangeHost(const std::string& Value) {
  if (Value != FHost) ChangeWhileClosed("Host", [&] { FHost = Value; });
}

void TTcpSocket::ChangePort(uint16_t Value) {
  if (Value != FPort) ChangeWhileClosed("Port", [&] { FPort = Value; });
}

void TTcpSocket::ChangeWhileClosed(const char* What, const std::function<void()>& Store) {
  if (FListen) throw Exception(std::string("Cannot change ") + What + " while active");
  Store();
}

std::unique_ptr<TSocketNotifier> TTcpSocket::Watch(int Handle, TSocketNotifier::TMode Mode,
                                                       TTcpSocket* Connection) {
  return std::make_unique<TSocketNotifier>(
      Handle, Mode, [this, Connection](int Socket, TSocketEvent Kind, int32_t ErrorCode, int32_t Pending) {
        SocketNotification(Socket, Kind, ErrorCode, Pending, Connection);
      });
}

void TTcpSocket::HandleError(int32_t Socket, int32_t ErrorCode) {
  const std::string Text = SocketErrorText(ErrorCode);
  if (OnError)
    OnError(this, Socket, ErrorCode, Text);
  else
    throw Exception(Text);
}

// Abortive close: with a zero linger time close() drops unsent bytes and resets
// the connection. The sending direction is not shut down first: a FIN ahead of
// the reset would let the peer read an orderly end instead.
void TTcpSocket::Close() {
  if (FSocket == -1) return;
  Notifier.reset();
  const int32_t Handle = FSocket;
  const linger Abort{1, 0};
  ::setsockopt(Handle, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  // Linux releases the descriptor even when close() reports an error; keeping
  // the number would later close whatever reused it.
  FSocket = -1;
  if (::close(Handle) != 0) HandleError(Handle, LastSocketError());
}

void TTcpSocket::SocketNotification(int32_t Socket, TSocketEvent Kind, int32_t ErrorCode, int32_t Pending,
                                       TTcpSocket* Connection) {
  if (Connection && Connection->AwaitingLayer) return ServeWaiting(Connection, Kind, ErrorCode);
  if (ErrorCode != 0) return HandleError(Socket, ErrorCode);
  switch (Kind) {
    case TSocketEvent::Read: return ReadNotification(Socket, Pending, Connection);
    case TSocketEvent::Accept:
    case TSocketEvent::Connect: return HandleConnect();
    case TSocketEvent::Close: return HandleClose(Socket);
    default: return;
  }
}

// Hands what was pending on Socket when the notification came, at most
// MaxReadChunk bytes, to HandleRead as one stream. Bytes beyond it are
// announced again once the event loop has served everything else.
void TTcpSocket::ReadNotification(int32_t Socket, int32_t Pending, TTcpSocket* Connection) {
  if (Pending < 0 && !PendingCount(Socket, Pending)) return HandleError(Socket, LastSocketError());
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
  std::string Stream;
  if (ReceiveStream(Connection, Stream, Size) <= 0) return;
  if (!Connection->FLayer) return HandleRead(Connection, Stream);
  std::string Plain;
  std::string Reply;
  if (!Connection->FLayer->FromWire(Stream, Plain, Reply)) return LayerFailed(Connection, Connection->FLayer->Failure());
  if (!Reply.empty() && SendWire(Connection, Reply.data(), static_cast<int32_t>(Reply.size())) < 0) return;
  if (!Plain.empty()) HandleRead(Connection, Plain);
}

int32_t TTcpSocket::ReceiveBuffer(TTcpSocket* Client, char* Buffer, int32_t Size) {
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
  HandleError(Handle, SocketErrorFromErrno(Error));
  return -1;
}

// Receives straight into the tail of Stream: no second buffer, no extra copy.
int32_t TTcpSocket::ReceiveStream(TTcpSocket* Client, std::string& Stream, int32_t Size) {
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

int32_t TTcpSocket::SendBuffer(TTcpSocket* Client, const char* Buffer, int32_t Length) {
  if (Client && Client->Failing) return -1;
  if (!Client || Client->FSocket == -1 || Length <= 0) return 0;
  if (!Client->FLayer) return SendWire(Client, Buffer, Length);
  std::string Wire;
  if (!Client->FLayer->ToWire(std::string_view(Buffer, static_cast<size_t>(Length)), Wire)) {
    LayerFailed(Client, Client->FLayer->Failure());
    return -1;
  }
  if (Wire.empty()) return Length;
  return SendWire(Client, Wire.data(), static_cast<int32_t>(Wire.size())) < 0 ? -1 : Length;
}

int32_t TTcpSocket::SendWire(TTcpSocket* Client, const char* Buffer, int32_t Length) {
  if (Client && Client->Failing) return -1;
  if (!Client || Client->FSocket == -1 || Length <= 0) return 0;
  const int32_t Handle = Client->FSocket;
  if (!Client->Notifier) {
    // Not watched (cannot happen for an open component): one plain send.
    const ssize_t Sent = ::send(Handle, Buffer, static_cast<size_t>(Length), MSG_NOSIGNAL);
    if (Sent >= 0) return static_cast<int32_t>(Sent);
    HandleError(Handle, LastSocketError());
    return -1;
  }
  int Error = 0;
  switch (Client->Notifier->Send(Buffer, static_cast<size_t>(Length), MaxSendBacklog, Error)) {
    case TSocketNotifier::TSendResult::Done: return Length;
    case TSocketNotifier::TSendResult::Failed: HandleError(Handle, SocketErrorFromErrno(Error)); return -1;
    case TSocketNotifier::TSendResult::Overflow: HandleError(Handle, SocketErrorFromErrno(EWOULDBLOCK)); return -1;
  }
  return -1;
}

// ---- TTcpConnection -------------------------------------------------------

TTcpConnection::TTcpConnection(QObject* Owner) : TTcpSocket(Owner) {}

TTcpConnection::~TTcpConnection() {
  Destroying = true;
  Dispatch([this] { ChangeListen(false); });
}

// A connection object is opened by its server's accept and never opens
// itself; its notifications go to the server.
void TTcpConnection::Open() {}
void TTcpConnection::HandleConnect() {}
void TTcpConnection::HandleClose(int32_t) {}
void TTcpConnection::HandleRead(TTcpSocket*, std::string&) {}

// ---- TTcpServer -------------------------------------------------------

// A further listening port: its handle and watcher.
struct TTcpServer::TListener {
  TListenerSpec Spec;
  int Handle = -1;
  std::unique_ptr<TSocketNotifier> Notifier;
  ~TListener() {
    Notifier.reset();
    if (Handle != -1) ::close(Handle);
  }
};

TTcpServer::TTcpServer(QObject* Owner) : TTcpSocket(Owner) {
  Clients = &OwnClients;
  WaitingTimer.SetEnabled(false);
  WaitingTimer.OnTimer = [this] { ExpireWaiting(); };
}

TTcpServer::~TTcpServer() {
  Destroying = true;
  Dispatch([this] { ChangeListen(false); });
  WaitingList.clear();
  OwnClients.Clear();
}

// Listens on every local address of both families with one dual-stack IPv6
// socket (IPV6_V6ONLY off): IPv4 clients arrive on it as mapped addresses,
// so one descriptor and one accept path serve both, and the port is taken
// for both families at once or not at all. A machine without IPv6 (the
// socket cannot be made) gets the IPv4 wildcard instead. SO_REUSEADDR lets a
// restarted program take its port back at once while connections it closed
// still linger there; a port another listener holds still fails with AddressInUse.
// The backlog is the system's maximum: a full queue drops a connecting
// client's SYN, and the client then waits seconds to retry.
void TTcpServer::Open() {
  RaiseDescriptorLimit();
  int32_t Error = 0;
  FSocket = MakeListeningSocket(FHost, FPort, Error);
  if (Error != 0) return HandleError(FSocket, Error);
  Notifier = Watch(FSocket, TSocketNotifier::TMode::Listening);
  // The set that watches every socket takes a descriptor of its own.
  if (!Notifier->Watching()) return HandleError(FSocket, SocketErrorFromErrno(EMFILE));
  OpenListeners();
}

// Drops every connection, newest first, with a reset and without events, then
// closes the listening handle.
void TTcpServer::Close() {
  SetTimerEnabled(false);
  AcceptFailing = false;
  CloseListeners();
  WaitingTimer.SetEnabled(false);
  WaitingList.clear();
  Clients->Clear();
  TTcpSocket::Close();
}

void TTcpServer::BackOffAccepting() {
  if (Notifier) Notifier->SetReadPaused(true);
  for (const auto& Listener : Listeners)
    if (Listener->Notifier) Listener->Notifier->SetReadPaused(true);
  SetTimerInterval(AcceptRetryMs);
  SetTimerEnabled(true);
}

void TTcpServer::ResumeAccepting() {
  if (!TimerEnabled()) return;
  SetTimerEnabled(false);
  if (Notifier) Notifier->SetReadPaused(false);
  for (const auto& Listener : Listeners)
    if (Listener->Notifier) Listener->Notifier->SetReadPaused(false);
}

void TTcpServer::TimerTick() { ResumeAccepting(); }

void TTcpServer::HandleConnect() {
  if (FSocket != -1) Accept(FSocket, nullptr);
}

void TTcpServer::Accept(int ListenHandle, TListener* Listener) {
  sockaddr_storage Peer{};
  socklen_t PeerLength = sizeof Peer;
  const int Handle =
      ::accept4(ListenHandle, reinterpret_cast<sockaddr*>(&Peer), &PeerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
  const int Error = errno;
  TSocketNotifier* Watcher = Listener ? Listener->Notifier.get() : Notifier.get();
  if (Watcher) Watcher->Rearm();
  if (Handle < 0) {
    // Nothing waits any more (another process took it): no connection, no error.
    if (Error == EAGAIN || Error == EINTR) return;
    if (OutOfResources(Error)) {
      BackOffAccepting();
      if (AcceptFailing) return;
      AcceptFailing = true;
    }
    return HandleError(-1, SocketErrorFromErrno(Error));
  }
  AcceptFailing = false;
  TakeUrgentInline(Handle);
  ApplyKeepAlive(Handle, KeepAliveFor(KeepAliveSeconds));
  auto* Client = new TTcpConnection(this);
  Client->FSocket = Handle;
  // An IPv4 client on the dual-stack socket is written as plain IPv4.
  TEndpoint& PeerEnd = Client->FPeerEnd;
  EndpointOfSocketAddress(&Peer, PeerLength, PeerEnd);
  Client->FHost = AddressText(PeerEnd);
  Client->FPort = Listener ? Listener->Spec.Port : FPort;
  Client->FListenerTag = Listener ? Listener->Spec.Tag : 0;
  Client->FListen = true;
  Client->Notifier = Watch(Handle, TSocketNotifier::TMode::Connected, Client);
  bool Accepted = true;
  if (OnAccept) OnAccept(this, Client, Accepted);
  if (!Accepted) {
    delete Client;
    return;
  }
  if (!Listener || !Listener->Spec.MakeLayer) return Admit(Client);
  const TListenerSpec& Spec = Listener->Spec;
  const auto Same = std::count_if(WaitingList.begin(), WaitingList.end(),
                                  [&](const TWaiting& W) { return W.Client->FListenerTag == Spec.Tag; });
  Client->FLayer = Spec.MakeLayer(Client);
  if (!Client->FLayer) return Admit(Client);
  if (Client->FLayer->Ready()) {
    std::string Plain, Reply;
    if (Client->FLayer->FromWire({}, Plain, Reply) && !Reply.empty()) {
      int SendError = 0;
      Client->Notifier->Send(Reply.data(), Reply.size(), MaxSendBacklog, SendError);
    }
    return Admit(Client);
  }
  // Beyond the bound of unfinished handshakes a connection is reset at once:
  // a flood of them costs a descriptor each for an instant, nothing more.
  if (Same >= Spec.MaxPending) {
    delete Client;
    return;
  }
  Client->AwaitingLayer = true;
  const int64_t Now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  WaitingList.push_back({std::unique_ptr<TTcpConnection>(Client), Now + Spec.PendingTimeoutMs});
  if (!WaitingTimer.Enabled()) WaitingTimer.SetEnabled(true);
  std::string Plain, Reply;
  if (!Client->FLayer->FromWire({}, Plain, Reply)) return EndWaiting(Client, Client->FLayer->Failure());
  int SendError = 0;
  if (!Reply.empty() &&
      Client->Notifier->Send(Reply.data(), Reply.size(), MaxSendBacklog, SendError) != TSocketNotifier::TSendResult::Done)
    return EndWaiting(Client, SocketErrorText(SocketErrorFromErrno(SendError ? SendError : EWOULDBLOCK)));
}

TTcpConnection* TTcpServer::Adopt(int Handle, const std::string& Host, uint16_t Port, int Tag,
                                          const std::function<void(TTcpConnection* Client)>& Joined) {
  TakeUrgentInline(Handle);
  ApplyKeepAlive(Handle, KeepAliveFor(KeepAliveSeconds));
  auto* Client = new TTcpConnection(this);
  Client->FSocket = Handle;
  Client->FHost = Host;
  Client->FPort = Port;
  Client->FListenerTag = Tag;
  Client->FListen = true;
  Client->Notifier = Watch(Handle, TSocketNotifier::TMode::Connected, Client);
  const QPointer<TTcpConnection> Alive(Client);
  if (Joined) Joined(Client);
  Admit(Client);
  return Alive.data();
}

void TTcpServer::Admit(TTcpConnection* Client) {
  Clients->Add(Client);
  Client->Listed = true;
  if (OnClientConnected) OnClientConnected(this, Client);
}

// A connection that waits for its layer: its bytes go to the layer alone until
// it is ready; then it joins Clients, and what the layer has for its user
// comes as its first read.
void TTcpServer::ServeWaiting(TTcpSocket* Connection, TSocketEvent Kind, int32_t ErrorCode) {
  auto* Client = static_cast<TTcpConnection*>(Connection);
  TStreamLayer& Layer = *Client->FLayer;
  const auto Why = [&](const std::string& Otherwise) {
    const std::string Failure = Layer.Failure();
    return Failure.empty() ? Otherwise : Failure;
  };
  if (ErrorCode != 0) return EndWaiting(Client, Why(SocketErrorText(ErrorCode)));
  if (Kind == TSocketEvent::Close) return EndWaiting(Client, Why("closed by the peer before it was ready"));
  if (Kind != TSocketEvent::Read) return;
  std::string Wire(static_cast<size_t>(MaxReadChunk), '\0');
  ssize_t Count;
  do {
    Count = ::recv(Client->FSocket, Wire.data(), Wire.size(), 0);
  } while (Count < 0 && errno == EINTR);
  const int Error = errno;
  if (Client->Notifier) Client->Notifier->Rearm();
  if (Count < 0 && (Error == EAGAIN || Error == EWOULDBLOCK)) return;
  if (Count < 0) return EndWaiting(Client, Why(SocketErrorText(SocketErrorFromErrno(Error))));
  if (Count == 0) return EndWaiting(Client, Why("closed by the peer before it was ready"));
  Wire.resize(static_cast<size_t>(Count));
  std::string Plain, Reply;
  if (!Layer.FromWire(Wire, Plain, Reply)) {
    // The layer's last words (a TLS alert: why the handshake failed) go out
    // as far as the socket takes them at once, ahead of the reset.
    int SendError = 0;
    if (!Reply.empty()) Client->Notifier->Send(Reply.data(), Reply.size(), MaxSendBacklog, SendError);
    return EndWaiting(Client, Why("refused by the layer"));
  }
  int SendError = 0;
  if (!Reply.empty() &&
      Client->Notifier->Send(Reply.data(), Reply.size(), MaxSendBacklog, SendError) != TSocketNotifier::TSendResult::Done)
    return EndWaiting(Client, SocketErrorText(SocketErrorFromErrno(SendError ? SendError : EWOULDBLOCK)));
  if (!Layer.Ready()) return;
  for (auto It = WaitingList.begin(); It != WaitingList.end(); ++It) {
    if (It->Client.get() != Client) continue;
    It->Client.release();
    WaitingList.erase(It);
    break;
  }
  Client->AwaitingLayer = false;
  const QPointer<TTcpConnection> Alive(Client);
  Admit(Client);
  if (!Plain.empty() && Alive && Client->Listed) HandleRead(Client, Plain);
}

// Takes a waiting connection out, tells why, and resets it.
void TTcpServer::EndWaiting(TTcpConnection* Client, const std::string& Words) {
  for (auto It = WaitingList.begin(); It != WaitingList.end(); ++It) {
    if (It->Client.get() != Client) continue;
    std::unique_ptr<TTcpConnection> Departing = std::move(It->Client);
    WaitingList.erase(It);
    if (WaitingList.empty()) WaitingTimer.SetEnabled(false);
    Departing->AwaitingLayer = false;
    if (!Destroying && OnLayerFailed) OnLayerFailed(this, Departing.get(), Words);
    return;
  }
}

void TTcpServer::ExpireWaiting() {
  const int64_t Now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  std::vector<TTcpConnection*> Expired;
  for (const TWaiting& W : WaitingList)
    if (W.DeadlineMs <= Now) Expired.push_back(W.Client.get());
  for (TTcpConnection* Client : Expired) {
    const std::string Failure = Client->FLayer->Failure();
    EndWaiting(Client, Failure.empty() ? "not ready in time" : Failure);
  }
  if (WaitingList.empty()) WaitingTimer.SetEnabled(false);
}

// A layer has ended a connection of Clients: out of Clients first, then its
// user is told, and it goes with its socket.
void TTcpServer::LayerFailed(TTcpSocket* Connection, const std::string& Failure) {
  if (Connection->Listed && HoldFailure(Connection->FSocket, 0, true, Failure)) return;
  for (int I = 0; I < Clients->Count(); ++I) {
    if ((*Clients)[I] != Connection) continue;
    std::unique_ptr<TTcpConnection> Departing((*Clients)[I]);
    Clients->Delete(I);
    Departing->Listed = false;
    ResumeAccepting();
    if (!Destroying && OnLayerFailed) OnLayerFailed(this, Departing.get(), Failure);
    return;
  }
}

bool TTcpServer::HoldFailure(int32_t Socket, int32_t ErrorCode, bool Layer, const std::string& Words) {
  if (Walks == 0 || Socket == -1) return false;
  for (int I = 0; I < Clients->Count(); ++I) {
    TTcpConnection* Client = (*Clients)[I];
    if (Client->FSocket != Socket) continue;
    // The first failure is the one reported; the connection takes nothing more.
    if (!Client->Failing) HeldFailures.push_back({Socket, ErrorCode, Layer, Words});
    Client->Failing = true;
    return true;
  }
  return false;
}

void TTcpServer::HandleHeldFailures() noexcept {
  std::vector<THeldFailure> Held;
  Held.swap(HeldFailures);
  for (const THeldFailure& Failure : Held) {
    Dispatch([&] {
      TTcpConnection* Client = nullptr;
      for (int I = 0; I < Clients->Count() && !Client; ++I)
        if ((*Clients)[I]->FSocket == Failure.Socket && (*Clients)[I]->Failing) Client = (*Clients)[I];
      if (!Client) return;
      Client->Failing = false;
      if (Failure.Layer)
        LayerFailed(Client, Failure.Words);
      else
        HandleError(Failure.Socket, Failure.ErrorCode);
    });
  }
}

void TTcpServer::SetListeners(std::vector<TListenerSpec> NewSpecs) {
  Specs = std::move(NewSpecs);
  if (FSocket == -1) return;
  // Ports that stay keep their socket (and the connections queued on it) and
  // take the new spec; the others close, and new ones open.
  std::vector<std::unique_ptr<TListener>> Kept;
  for (auto& Listener : Listeners) {
    const auto Found = std::find(Specs.begin(), Specs.end(), Listener->Spec);
    if (Found == Specs.end()) continue;
    Listener->Spec = *Found;
    Kept.push_back(std::move(Listener));
  }
  Listeners = std::move(Kept);
  OpenListeners();
}

std::vector<uint16_t> TTcpServer::ListeningPorts() const {
  std::vector<uint16_t> Ports;
  for (const auto& Listener : Listeners) Ports.push_back(Listener->Spec.Port);
  return Ports;
}

// Opens every further port that is not open yet; one that fails is told of
// and left closed.
void TTcpServer::OpenListeners() {
  for (const TListenerSpec& Spec : Specs) {
    const bool Open = std::any_of(Listeners.begin(), Listeners.end(),
                                  [&](const std::unique_ptr<TListener>& L) { return L->Spec == Spec; });
    if (Open) continue;
    auto Listener = std::make_unique<TListener>();
    Listener->Spec = Spec;
    int32_t Error = 0;
    Listener->Handle = MakeListeningSocket(FHost, Spec.Port, Error);
    if (Error == 0) {
      TListener* Target = Listener.get();
      Listener->Notifier = std::make_unique<TSocketNotifier>(
          Listener->Handle, TSocketNotifier::TMode::Listening,
          [this, Target](int, TSocketEvent, int32_t ErrorCode, int32_t) { ListenerNotification(Target, ErrorCode); });
      if (!Listener->Notifier->Watching()) Error = SocketErrorFromErrno(EMFILE);
    }
    if (Error != 0) {
      Listener.reset();
      if (OnListenerError) OnListenerError(this, Spec.Tag, Spec.Port, Error, SocketErrorText(Error));
      continue;
    }
    if (AcceptFailing || TimerEnabled()) Listener->Notifier->SetReadPaused(true);
    Listeners.push_back(std::move(Listener));
  }
}

void TTcpServer::CloseListeners() { Listeners.clear(); }

void TTcpServer::ListenerNotification(TListener* Listener, int32_t ErrorCode) {
  if (ErrorCode == 0) return Accept(Listener->Handle, Listener);
  const TListenerSpec Spec = Listener->Spec;
  std::erase_if(Listeners, [&](const std::unique_ptr<TListener>& L) { return L.get() == Listener; });
  if (OnListenerError) OnListenerError(this, Spec.Tag, Spec.Port, ErrorCode, SocketErrorText(ErrorCode));
}

// An orderly close by the peer, found once every byte it sent has been read
// (or Disconnect, which drops unread bytes with the object). The object goes
// whether or not the handler returns: a handler that throws must not leave the
// connection and its descriptor behind.
void TTcpServer::HandleClose(int32_t Socket) {
  for (int I = 0; I < Clients->Count(); ++I) {
    if ((*Clients)[I]->FSocket != Socket) continue;
    std::unique_ptr<TTcpConnection> Departing((*Clients)[I]);
    Clients->Delete(I);
    Departing->Listed = false;
    ResumeAccepting();
    if (!Destroying && OnClientDisconnected) OnClientDisconnected(this, Departing.get());
    return;
  }
}

bool TTcpServer::ReadWaiting(TTcpConnection* Client) {
  const QPointer<TTcpConnection> Alive(Client);
  // What waits now, not what keeps coming: a peer that goes on sending
  // cannot hold the caller.
  int32_t Left = 0;
  if (Client->FSocket == -1 || !PendingCount(Client->FSocket, Left)) return Client->Listed;
  while (Left > 0 && Alive && Client->Listed && Client->FSocket != -1) {
    const int32_t Size = std::min(Left, MaxReadChunk);
    ReadNotification(Client->FSocket, Size, Client);
    Left -= Size;
  }
  return Alive && Client->Listed;
}

void TTcpServer::HandleError(int32_t Socket, int32_t ErrorCode) {
  if (Socket != FSocket && HoldFailure(Socket, ErrorCode, false, {})) return;
  if (Socket == FSocket) {
    ChangeListen(false);
  } else {
    for (int I = Clients->Count() - 1; I >= 0; --I) {
      TTcpConnection* Client = (*Clients)[I];
      if (Client->FSocket != Socket) continue;
      Clients->Delete(I);
      delete Client;
      ResumeAccepting();
      break;
    }
  }
  TTcpSocket::HandleError(Socket, ErrorCode);
}

void TTcpServer::HandleRead(TTcpSocket* Client, std::string& Stream) {
  if (OnClientRead) OnClientRead(this, static_cast<TTcpConnection*>(Client), Stream);
}

}  // namespace quillan
