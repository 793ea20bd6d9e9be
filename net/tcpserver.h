#pragma once
// Event-driven TCP components whose events run on the UI thread:
// TTimedObject (one periodic timer), TTcpSocket (one socket handle, the
// Listen/Host/Port rules, the read loop, sending and error reporting),
// TTcpServer (listens and keeps one TTcpConnection per accepted
// connection in Clients) and TTcpConnection (the server's connection object).
//
// Errors are reported through OnError after the component's own clean-up; the
// call that met the error then returns its failure value (-1, or Listen
// false). An OnError handler may also throw (SilentAbort ends the
// notification quietly). Without an OnError handler a failure throws
// Exception with the error text.
//
// Every notification and timer tick enters through the dispatch helper of
// platform/application.h, so nothing thrown by a handler reaches Qt.
// Closing a socket is abortive: the peer sees a reset and unsent bytes are
// dropped.

#include <QObject>
#include <cstdint>
#include <sys/socket.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/notifier.h"
#include "net/streamlayer.h"
#include "platform/application.h"
#include "platform/endpoint.h"
#include "platform/timer.h"

namespace quillan {

class TTcpSocket;
class TTcpConnection;
class TTcpServer;

// What a user of the server keeps on one connection (its figures, its view
// in a log): derived from, created by that user and held by the connection,
// so it is reached from the connection's own events and goes with it.
class TConnectionState {
public:
  virtual ~TConnectionState() = default;
};

using TSocketErrorEvent =
    std::function<void(TTcpSocket* Sender, int32_t Socket, int32_t ErrorCode, const std::string& ErrorMsg)>;

// Owns its objects: Clear destroys every object, the last first, then empties
// the list; Delete removes an entry without destroying its object.
class TConnectionList {
public:
  ~TConnectionList() { Clear(); }
  int Count() const { return static_cast<int>(Items.size()); }
  TTcpConnection* operator[](int Index) const { return Items[static_cast<size_t>(Index)]; }
  void Add(TTcpConnection* Item) { Items.push_back(Item); }
  void Delete(int Index) { Items.erase(Items.begin() + Index); }
  int IndexOf(const TTcpConnection* Item) const;
  // Moves the entry at Index to the front; the others keep their order.
  void MoveToFront(int Index);
  void Clear();

private:
  std::vector<TTcpConnection*> Items;
};

// A component with one periodic timer (platform/timer.h gives its rules):
// UpdateTimer applies TimerEnabled and TimerInterval and starts a new full
// period; subclasses decide with CanStartTimer whether it may run and get each
// tick in TimerTick, through the dispatch helper.
class TTimedObject : public QObject {
  Q_OBJECT
public:
  explicit TTimedObject(QObject* Owner = nullptr);
  ~TTimedObject() override;

protected:
  bool TimerEnabled() const { return FTimerEnabled; }
  int TimerInterval() const { return Timer.Interval(); }
  void SetTimerEnabled(bool Value);
  void SetTimerInterval(int Value);
  virtual void UpdateTimer();
  virtual bool CanStartTimer() { return true; }
  virtual void TimerTick() {}
  bool Destroying = false;

private:
  // Runs exactly while FTimerEnabled is set, CanStartTimer allows it and the
  // component is not being destroyed.
  TTimer Timer{0};
  bool FTimerEnabled = false;
};

class TTcpSocket : public TTimedObject {
  Q_OBJECT
public:
  explicit TTcpSocket(QObject* Owner = nullptr);
  ~TTcpSocket() override;

  bool Listen() const { return FListen; }
  void SetListen(bool Value) { ChangeListen(Value); }
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& Value) { ChangeHost(Value); }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t Value) { ChangePort(Value); }
  int32_t Socket() const { return FSocket; }
  // A number no other connection of this process ever had; unlike the socket
  // handle it is never reused, so it identifies a connection after it is gone.
  uint64_t Serial() const { return FSerial; }

  // The layer between this connection's socket and its user (nullptr: none),
  // and the tag of the listening port that accepted it (0: the server's own).
  TStreamLayer* Layer() const { return FLayer.get(); }
  int ListenerTag() const { return FListenerTag; }
  // A server's connection: its peer's address and port as the accept gave
  // them, which stay known after the connection has been reset.
  const TEndpoint& PeerEnd() const { return FPeerEnd; }

  // The user's state of this connection; shared, so that what the user still
  // holds of a connection that has gone stays readable.
  std::shared_ptr<TConnectionState> State;
  TSocketErrorEvent OnError;
  TConnectionList* Clients = nullptr;

  // Sends on Client's handle (a connection object of this server, or this
  // client itself), through the connection's layer when it has one. Returns Length when the bytes were sent or kept to be sent
  // in order when the socket can take more; 0 when Length is 0 or the handle
  // is -1; -1 when an error report returns (Client is then destroyed if it was
  // a server's connection object).
  int32_t SendBuffer(TTcpSocket* Client, const char* Buffer, int32_t Length);
  // Sends bytes as they go on the wire, past the connection's layer
  // (negotiation, notifications of the layer's own protocol); results as
  // SendBuffer's.
  int32_t SendWire(TTcpSocket* Client, const char* Buffer, int32_t Length);
  // One receive of at most Size bytes on Client's handle: the count; 0 when the
  // peer has closed (HandleClose has run); -1 when an error report returns.
  int32_t ReceiveBuffer(TTcpSocket* Client, char* Buffer, int32_t Size);
  // ReceiveBuffer appending to Stream; 0 without a call when Size <= 0.
  int32_t ReceiveStream(TTcpSocket* Client, std::string& Stream, int32_t Size);

  // Stops or resumes reading on Client's connection: while paused its bytes
  // wait in the kernel and TCP's flow control holds the peer back, so a client
  // that outruns its consumer is slowed down rather than buffered without end.
  // A paused connection is still watched for its end. A reset by its peer is
  // handled at once (OnError; bytes not read yet are lost with it), and so is
  // an orderly close with nothing left unread (OnClientDisconnected). An
  // orderly close with bytes still unread waits, with the connection, until
  // reading resumes: those bytes then come through OnClientRead, at most
  // MaxReadChunk at a time and in order, and OnClientDisconnected after them.
  void PauseReading(TTcpSocket* Client, bool Paused);

  // Lets the bytes of Client's connection gather in the kernel until at least
  // Bytes wait (SO_RCVLOWAT), so that they come through OnClientRead in fewer,
  // larger reads; 1 reads them as soon as any arrive. An orderly close or a
  // failure is announced whatever the mark, and bytes that wait when the mark
  // is lowered are announced at once. False when the system refuses the mark.
  bool SetReadLowWater(TTcpSocket* Client, int32_t Bytes);

  // Bytes SendBuffer has accepted for this socket's connection that the kernel
  // has not yet taken; they go out, in order, as soon as it can take more.
  size_t UnsentBytes() const;

  // Unsent bytes above this bound get a connection the treatment of a peer that
  // does not take bytes: error WouldBlock, removed, reported.
  static constexpr size_t MaxSendBacklog = 1024 * 1024;

  // The most one read notification takes from a connection. The rest waits
  // for the next notification, after the event loop has served everything
  // else, so a fast sender can neither make one chunk without bound nor hold
  // the loop.
  static constexpr int32_t MaxReadChunk = 64 * 1024;

protected:
  virtual void HandleError(int32_t Socket, int32_t ErrorCode);
  virtual void ChangeListen(bool Value);
  virtual void ChangeHost(const std::string& Value);
  virtual void ChangePort(uint16_t Value);
  virtual void Open() = 0;
  virtual void Close();
  virtual void HandleConnect() = 0;
  virtual void HandleClose(int32_t Socket) = 0;
  virtual void HandleRead(TTcpSocket* Client, std::string& Stream) = 0;

  // Notification entry from the readiness layer (net/notifier.h); Kind is the
  // FD_* bit, ErrorCode 0 or a socket error number (net/socketerror.h). A
  // nonzero code gives the error report alone; Read runs the read step,
  // Accept and Connect HandleConnect, Close HandleClose. Pending is the byte
  // count the layer found for a Read; below 0 the read step asks the kernel.
  // Connection: the server's connection object the notification is about,
  // reached directly from its watcher (nullptr for the component's own socket).
  void SocketNotification(int32_t Socket, TSocketEvent Kind, int32_t ErrorCode, int32_t Pending = -1,
                          TTcpSocket* Connection = nullptr);

  // Watches Handle and hands its notifications to this component; a server
  // watches its accepted connections this way too.
  std::unique_ptr<TSocketNotifier> Watch(int Handle, TSocketNotifier::TMode Mode, TTcpSocket* Connection = nullptr);

  // Watches FSocket; notifications of accepted connections go to the server,
  // so a connection object's watcher targets its server.
  std::unique_ptr<TSocketNotifier> Notifier;

  bool FListen = false;
  std::unique_ptr<TStreamLayer> FLayer;
  int FListenerTag = 0;
  TEndpoint FPeerEnd;
  std::string FHost;
  uint16_t FPort = 0;
  int32_t FSocket = -1;
  uint64_t FSerial;

private:
  void ReadNotification(int32_t Socket, int32_t Pending, TTcpSocket* Connection);
  // A layer's connection has failed (its words in Failure): the server
  // removes it and tells its user. Only a server has layered connections.
  virtual void LayerFailed(TTcpSocket* Connection, const std::string& Failure) { (void)Connection; (void)Failure; }
  // A notification about a connection that waits for its layer.
  virtual void ServeWaiting(TTcpSocket* Connection, TSocketEvent Kind, int32_t ErrorCode) {
    (void)Connection; (void)Kind; (void)ErrorCode;
  }
  // A connection whose layer is not ready yet (a handshake under way) is
  // known to its server only; it joins Clients once ready.
  bool AwaitingLayer = false;
  // A server's connection object that is in its Clients.
  bool Listed = false;
  // A connection that failed during a walk over its server's Clients: it
  // takes no more bytes, and is removed and reported when the walk ends.
  bool Failing = false;
  // Stores a new Host or Port while closed; while open, throws Exception
  // ("Cannot change Port while active") and keeps the old value.
  void ChangeWhileClosed(const char* What, const std::function<void()>& Store);
  friend class TTcpServer;
};

// The server's connection object: one accepted connection, its descriptor,
// unsent bytes, pause state and the state its user keeps on it. Its events
// are its server's (Sender is always the server).
class TTcpConnection : public TTcpSocket {
  Q_OBJECT
public:
  explicit TTcpConnection(QObject* Owner = nullptr);
  ~TTcpConnection() override;

protected:
  void Open() override;
  void HandleConnect() override;
  void HandleClose(int32_t Socket) override;
  void HandleRead(TTcpSocket* Client, std::string& Stream) override;

private:
  friend class TTcpServer;
};

// A listening port beside the server's own, on the same Host. Its
// connections join Clients with the others, oldest first, each with Tag as its
// ListenerTag() and, when MakeLayer is set, a layer of its own.
struct TListenerSpec {
  uint16_t Port = 0;
  int Tag = 0;
  std::function<std::unique_ptr<TStreamLayer>(TTcpConnection* Client)> MakeLayer;
  // Connections whose layer is not ready yet: at most MaxPending at once
  // (one more is reset as it is accepted), and each is ended (OnLayerFailed)
  // when it is not ready within PendingTimeoutMs.
  int MaxPending = 64;
  int PendingTimeoutMs = 10000;
  bool operator==(const TListenerSpec& Other) const { return Port == Other.Port && Tag == Other.Tag; }
};

// Listens on Port of Host, an address of this machine: dotted IPv4
// ("0.0.0.0": every IPv4 address, IPv4 only) or IPv6 ("::1", "fe80::1%eth0"
// with a scope; "::": every address of both families). While Host is empty
// it listens on every address of both families through one dual-stack IPv6
// socket (IPV6_V6ONLY off), or of IPv4 alone where the machine has no IPv6.
// One socket rather than one per family: one descriptor, one accept path,
// and the port is held for both families or fails for both with one error.
// Any other Host text fails with AddressNotAvailable (EADDRNOTAVAIL) when listening starts.
// The backlog is SOMAXCONN. A client's Host() is its address: dotted IPv4 for
// an IPv4 client, also one that reached the IPv6 socket (::ffff:a.b.c.d is
// written a.b.c.d), compressed IPv6 text (RFC 5952) without scope otherwise.
// The server keeps one TTcpConnection per accepted connection in Clients,
// oldest first. Sender is always the server; Client is a connection object
// owned by the server.
//   OnAccept              a connection was accepted; setting Accept to false
//                         resets it and nothing more happens for it.
//   OnClientConnected     the connection is in Clients, as its last entry.
//   OnClientDisconnected  the peer closed in order, and every byte it sent
//                         before has been through OnClientRead; Client is
//                         already out of
//                         Clients but still readable, and destroyed when the
//                         handler returns or throws.
//   OnClientRead          the bytes that were pending on Client when it was
//                         announced (at most MaxReadChunk), in one stream
//                         that lives until the handler returns.
//   OnError               an error on the listening handle (the server has
//                         stopped listening and dropped every connection) or
//                         on a connection (removed from Clients and destroyed
//                         before the event, no OnClientDisconnected for it).
//                         The handler may stop and restart the server.
// Setting Listen to false resets every connection without events.
//
// When an accept fails for want of descriptors or memory, the server stops
// watching for new connections until a connection closes or AcceptRetryMs
// passes (a full queue would otherwise keep the loop spinning), reports the
// error once for the whole episode, and goes on serving its connections.
//
// Further listening ports (SetListeners) open when the server's own port
// opens and close with it. Their connections are the server's as any other;
// a connection with a layer is read and written through it, and one whose
// layer is not ready yet waits outside Clients, without events, until it is.
//   OnListenerError       a further port could not be opened, or failed: it
//                         alone is closed; the server's own port and the
//                         connections go on.
//   OnLayerFailed         a connection's layer ended it (a failed handshake,
//                         a protocol error, not ready in time), or a waiting
//                         connection closed or failed: it is out of Clients,
//                         its socket reset, and it is destroyed when the
//                         handler returns. Words: why, in words.
class TTcpServer : public TTcpSocket {
  Q_OBJECT
public:
  explicit TTcpServer(QObject* Owner = nullptr);
  ~TTcpServer() override;

  std::function<void(TTcpServer* Sender, TTcpConnection* Client, bool& Accept)> OnAccept;
  std::function<void(TTcpServer* Sender, TTcpConnection* Client)> OnClientConnected;
  std::function<void(TTcpServer* Sender, TTcpConnection* Client)> OnClientDisconnected;
  std::function<void(TTcpServer* Sender, TTcpConnection* Client, std::string& Stream)> OnClientRead;

  std::function<void(TTcpServer* Sender, int Tag, uint16_t Port, int32_t ErrorCode, const std::string& Text)>
      OnListenerError;
  std::function<void(TTcpServer* Sender, TTcpConnection* Client, const std::string& Words)> OnLayerFailed;

  static constexpr int AcceptRetryMs = 200;

  // The further listening ports. Taken at once: while listening, ports no
  // longer named close (their connections stay) and new ones open.
  void SetListeners(std::vector<TListenerSpec> Specs);
  // The further ports that listen now.
  std::vector<uint16_t> ListeningPorts() const;
  // Connections waiting for their layer to be ready.
  int WaitingCount() const { return static_cast<int>(WaitingList.size()); }

  // Keepalive of every connection accepted from now on (net/keepalive.h):
  // seconds of silence before the kernel starts probing; 0 or less: off. A
  // connection whose peer vanished without a word ends after three unanswered
  // probes (60 s: after 75 s of silence), and one whose sent bytes stay
  // unacknowledged that long ends too; either end comes through OnError with
  // TimedOut (ETIMEDOUT), as any failed connection's does. Connections already
  // open keep what they got.
  int KeepAliveSeconds = 60;

  // Takes Handle, a TCP connection this program made (TDialer), as one of its
  // connections: with keepalive as accepted ones get, Host and Port as
  // given (the peer as it was named), Tag as its ListenerTag(). Joined runs
  // with the new connection object before it joins Clients and
  // OnClientConnected fires. Returns the object, or nullptr when a handler
  // ended it before this returned.
  TTcpConnection* Adopt(int Handle, const std::string& Host, uint16_t Port, int Tag,
                          const std::function<void(TTcpConnection* Client)>& Joined = {});

  // Ends Client as an orderly close by its peer is handled: it leaves
  // Clients, OnClientDisconnected runs, and the object and its socket go.
  void Disconnect(TTcpConnection* Client) { HandleClose(Client->Socket()); }
  // Reads everything Client's peer has sent that waits unread now, also while
  // its reading is paused, and hands it on through OnClientRead as its read
  // notifications would, at most MaxReadChunk at a time and in order; so a
  // Disconnect that follows loses nothing the peer sent before it. The
  // connection may end meanwhile (its peer closed or failed): false then,
  // and Client is gone.
  bool ReadWaiting(TTcpConnection* Client);

  // A walk of the server's user over Clients (a fan-out, a rebuilt list), for
  // as long as the object lives. A connection that fails meanwhile (a send
  // the kernel refuses, a backlog past MaxSendBacklog, a layer that cannot
  // take the bytes) stays in Clients, marked: sends to it return -1 at once,
  // and nothing runs in the middle of the walk, so its indices and the list
  // stay as they were. When the outermost walk ends, each such connection is
  // removed and reported (OnError, or OnLayerFailed) in the order the
  // failures were met, each through the dispatch helper, so a handler that
  // throws costs the other reports nothing. A connection that went another
  // way meanwhile (Disconnect, Listen set to false) is not reported again.
  class TWalk {
  public:
    explicit TWalk(TTcpServer& Walked) : Server(Walked) { ++Server.Walks; }
    ~TWalk() {
      if (--Server.Walks == 0) Server.HandleHeldFailures();
    }
    TWalk(const TWalk&) = delete;
    TWalk& operator=(const TWalk&) = delete;

  private:
    TTcpServer& Server;
  };

protected:
  void TimerTick() override;
  void HandleError(int32_t Socket, int32_t ErrorCode) override;
  void Open() override;
  void Close() override;
  void HandleConnect() override;
  void HandleClose(int32_t Socket) override;
  void HandleRead(TTcpSocket* Client, std::string& Stream) override;

private:
  struct TListener;
  void BackOffAccepting();
  void ResumeAccepting();
  void OpenListeners();
  void CloseListeners();
  void ListenerNotification(TListener* Listener, int32_t ErrorCode);
  // Accepts one connection on Handle; Listener: the further port it waits on.
  void Accept(int Handle, TListener* Listener);
  void Admit(TTcpConnection* Client);
  void ServeWaiting(TTcpSocket* Connection, TSocketEvent Kind, int32_t ErrorCode) override;
  void LayerFailed(TTcpSocket* Connection, const std::string& Failure) override;
  void EndWaiting(TTcpConnection* Client, const std::string& Words);
  void ExpireWaiting();
  // During a walk: marks the connection on Socket as failing and keeps its
  // failure (a layer's when Layer) for the walk's end. False when no walk is
  // under way or Socket is none of Clients.
  bool HoldFailure(int32_t Socket, int32_t ErrorCode, bool Layer, const std::string& Words);
  void HandleHeldFailures() noexcept;
  struct THeldFailure {
    int32_t Socket;
    int32_t ErrorCode;
    bool Layer;
    std::string Words;
  };
  std::vector<THeldFailure> HeldFailures;
  int Walks = 0;
  TConnectionList OwnClients;
  std::vector<TListenerSpec> Specs;
  std::vector<std::unique_ptr<TListener>> Listeners;
  // Connections whose layer is not ready yet, oldest first, with their deadlines.
  struct TWaiting {
    std::unique_ptr<TTcpConnection> Client;
    int64_t DeadlineMs;
  };
  std::vector<TWaiting> WaitingList;
  TTimer WaitingTimer{250};
  // An accept has failed for want of resources since the last one that worked.
  bool AcceptFailing = false;
};

}  // namespace quillan
