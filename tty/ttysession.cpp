/*
 * Runs the connection for the pseudo-terminal in a single poll loop over three descriptors:
 * signals, the master and the socket. The session moves from Waiting to Connecting to Connected,
 * and back to Waiting on any loss, with a doubling retry delay. Once connected, terminal bytes go
 * through SendPlain, the Telnet layer, the TLS layer and Outbound to the socket; socket bytes take
 * the reverse path into ToPty. Terminal data waits in Held until the connection is Ready. Line
 * follows the terminal's settings and the server's answers.
 */
#include "tty/ttysession.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/telnetlayer.h"
#include "net/keepalive.h"
#include "net/tlsclientlayer.h"

namespace quillan {

namespace {

// The Telnet layer owns what it calls; the line's memory stays with the session.
class TForwarder final : public TComPortClient {
public:
  // The Telnet layer takes ownership of its client, so it is given this forwarder while Line stays
  // a member of the session.
  explicit TForwarder(TComPortClient& To) : Target(To) {}
  void ComPortStarted(std::string& Reply) override { Target.ComPortStarted(Reply); }
  void Answered(uint8_t Code, std::string_view Value, std::string& Reply) override {
    Target.Answered(Code, Value, Reply);
  }

private:
  TComPortClient& Target;
};

std::string Seconds(int Ms) {
  char Text[32];
  // Whole seconds are shown without a decimal: 30000 gives "30 s" and 500 gives "0.5 s".
  std::snprintf(Text, sizeof Text, Ms % 1000 ? "%.1f s" : "%.0f s", Ms / 1000.0);
  return Text;
}

int MsUntil(std::chrono::steady_clock::time_point When) {
  const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(When - std::chrono::steady_clock::now());
  // duration_cast truncates, so a deadline 0.4 ms away would give 0 and poll would wake before it;
  // the +1 rounds up. The clamp keeps a past deadline at 0 and the wait at most 60 s.
  return static_cast<int>(std::clamp<long long>(Left.count() + 1, 0, 60000));
}

// The server's end of the TCP connection keeps its own backlog; a client of
// a serial line sends small writes that should not wait for Nagle's timer.
void TuneSocket(int Socket) {
  int On = 1;
  (void)::setsockopt(Socket, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
  ApplyKeepAlive(Socket, KeepAliveFor(30));
}

}  // namespace

// A host with a colon is an IPv6 address and is shown in brackets: ::1 and 2217 give "[::1]:2217".
// Line reads and writes the terminal's settings only through the two callbacks on Device.
TTtySession::TTtySession(const TTtyOptions& Given, TPtyDevice& Device, std::shared_ptr<const TTlsClientContext> Context,
                         std::function<void(const std::string&)> Report)
    : Options(Given),
      Pty(Device),
      TlsContext(std::move(Context)),
      Say(std::move(Report)),
      Peer(Given.Host.find(':') != std::string::npos ? "[" + Given.Host + "]:" + std::to_string(Given.Port)
                                                     : Given.Host + ":" + std::to_string(Given.Port)),
      Line(TFixedLine{Given.DataBits, Given.Parity, Given.Dtr, Given.Rts}, [&Device] { return Device.Line(); },
           [&Device](const TLineState& Wanted, unsigned Fields) { Device.PutOnLine(Wanted, Fields); }, Say) {}

TTtySession::~TTtySession() {
  CloseSocket();
  if (Addresses) ::freeaddrinfo(Addresses);
}

// Consumed bytes are skipped by moving Head. The string is compacted only once at least 64 KiB and
// at least half of it are consumed, so small sends do not move the rest each time. With 100 KiB
// queued, Head reaching 64 KiB triggers the erase, since 128 >= 100.
void TByteQueue::Consume(size_t Count) {
  Head += Count;
  if (Head == Bytes.size()) {
    Clear();
  } else if (Head >= 64 * 1024 && Head * 2 >= Bytes.size()) {
    Bytes.erase(0, Head);
    Head = 0;
  }
}

// --- Connecting ----------------------------------------------------------------

void TTtySession::StartAttempt() {
  // The name is resolved again at each attempt, and the previous list is freed first.
  if (Addresses) ::freeaddrinfo(Addresses);
  Addresses = NextAddress = nullptr;
  addrinfo Hints{};
  Hints.ai_socktype = SOCK_STREAM;
  Hints.ai_flags = AI_ADDRCONFIG;
  const std::string Service = std::to_string(Options.Port);
  const int Result = ::getaddrinfo(Options.Host.c_str(), Service.c_str(), &Hints, &Addresses);
  if (Result != 0) {
    Addresses = nullptr;
    ScheduleRetry("cannot find " + Options.Host + ": " + ::gai_strerror(Result));
    return;
  }
  NextAddress = Addresses;
  LastConnectError.clear();
  if (!TryNextAddress()) ScheduleRetry("cannot connect to " + Peer + ": " + LastConnectError);
}

// Starts a connect to the next address of the name; false when none is left.
bool TTtySession::TryNextAddress() {
  CloseSocket();
  while (NextAddress) {
    addrinfo* Address = NextAddress;
    NextAddress = NextAddress->ai_next;
    Socket = ::socket(Address->ai_family, Address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, Address->ai_protocol);
    if (Socket < 0) {
      LastConnectError = std::strerror(errno);
      continue;
    }
    // A connect that finishes at once is also treated as pending: poll then reports the socket
    // writable, and SO_ERROR 0 leads to Connected.
    if (::connect(Socket, Address->ai_addr, Address->ai_addrlen) == 0 || errno == EINPROGRESS) {
      State = TState::Connecting;
      ConnectDeadline = TClock::now() + std::chrono::milliseconds(ConnectTimeoutMs);
      return true;
    }
    LastConnectError = std::strerror(errno);
    CloseSocket();
  }
  return false;
}

void TTtySession::Connected() {
  State = TState::Connected;
  // Ready stays false until the layers agree, or until ReadyDeadline passes.
  Ready = false;
  TuneSocket(Socket);
  if (TlsContext) Tls = std::make_unique<TTlsClientLayer>(TlsContext, Options.Host);
  if (!Options.Raw) Telnet = std::make_unique<TTelnetLayer>(std::make_unique<TForwarder>(Line), HeldLimit);
  ReadyDeadline = TClock::now() + std::chrono::milliseconds(ReadyTimeoutMs);
  // The layers that speak first: the ClientHello, the Telnet requests.
  std::string Plain, Reply;
  // An empty input makes the TLS layer produce its first flight.
  if (Tls && !Tls->FromWire({}, Plain, Reply)) {
    Outbound += Reply;
    Lost(Tls->Failure());
    return;
  }
  Outbound += Reply;
  if (Telnet) SendTelnetWire(Telnet->Opening());
  // SendTelnetWire may already have lost the connection.
  if (State != TState::Connected) return;
  // A plain TCP port has nothing to negotiate.
  if (!Tls && !Telnet) BecomeReady(false);
  FlushSocket();
}

void TTtySession::BecomeReady(bool ComPortAgreed) {
  Ready = true;
  ReadyAt = TClock::now();
  std::string Words = (EverConnected ? "connected again to " : "connected to ") + Peer;
  if (Tls) Words += " (" + Tls->Description() + ")";
  if (Telnet && !ComPortAgreed)
    Words += "; the server did not agree to RFC 2217's COM Port Control, line settings are not sent";
  Say(Words);
  EverConnected = true;
  if (DroppedHeld > 0) {
    Say(std::to_string(DroppedHeld) + " bytes written while disconnected were dropped (more than " +
        std::to_string(HeldLimit) + " waited)");
    DroppedHeld = 0;
  }
  // Held is swapped out before sending, so its bytes are sent once, and Held is left empty even if
  // SendPlain loses the connection.
  if (!Held.empty()) {
    std::string Bytes;
    Bytes.swap(Held);
    SendPlain(Bytes);
  }
}

void TTtySession::CloseSocket() {
  if (Socket >= 0) ::close(Socket);
  Socket = -1;
}

void TTtySession::ScheduleRetry(const std::string& Words) {
  // A connection that lasted starts the count again; one that the server
  // ends at once (a refused client certificate under TLS 1.3 ends after the
  // client's side of the handshake) does not, or it would be hammered.
  if (Ready && TClock::now() - ReadyAt >= std::chrono::milliseconds(StableMs)) RetryMs = FirstRetryMs;
  CloseSocket();
  Tls.reset();
  Telnet.reset();
  Line.Disconnected();
  Ready = false;
  // Bytes queued for the old connection are thrown away; Held, the terminal's unsent data, is kept
  // for the next one.
  Outbound.Clear();
  BreakPending = false;
  State = TState::Waiting;
  Say(Words + "; trying again in " + Seconds(RetryMs));
  RetryAt = TClock::now() + std::chrono::milliseconds(RetryMs);
  // The next delay doubles, up to LastRetryMs. SIGHUP and a stable connection reset it to
  // FirstRetryMs.
  RetryMs = std::min(RetryMs * 2, LastRetryMs);
}

void TTtySession::Lost(const std::string& Why) {
  // "lost" for a connection that was ready, "failed" for one that never got there.
  ScheduleRetry((Ready ? "connection to " + Peer + " lost: " : "connection to " + Peer + " failed: ") + Why);
}

// --- Data --------------------------------------------------------------------

void TTtySession::SendTelnetWire(const std::string& Wire) {
  // Also drops bytes that come after a loss in the same turn, when the session is already Waiting.
  if (Wire.empty() || State != TState::Connected) return;
  if (!Tls) {
    Outbound += Wire;
    return;
  }
  // TLS records are appended directly to Outbound's bytes.
  if (!Tls->ToWire(Wire, Outbound.Bytes)) Lost(Tls->Failure());
}

void TTtySession::SendPlain(const std::string& Plain) {
  if (!Telnet) {
    SendTelnetWire(Plain);
    return;
  }
  std::string Wire;
  if (!Telnet->ToWire(Plain, Wire)) {
    Lost(Telnet->Failure());
    return;
  }
  SendTelnetWire(Wire);
}

void TTtySession::PutHeld(const std::string& Bytes) {
  // Room is zero once Held is full. With 10 bytes of room and 25 written, 10 are kept and 15 are
  // added to DroppedHeld, which the next BecomeReady reports.
  const size_t Room = HeldLimit - std::min(Held.size(), HeldLimit);
  Held.append(Bytes, 0, std::min(Room, Bytes.size()));
  if (Bytes.size() > Room) DroppedHeld += Bytes.size() - Room;
}

void TTtySession::ReadSocket() {
  char Buffer[64 * 1024];
  const ssize_t Count = ::recv(Socket, Buffer, sizeof Buffer, 0);
  if (Count < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    Lost(std::strerror(errno));
    return;
  }
  if (Count == 0) {
    Lost("the server closed the connection");
    return;
  }
  std::string Wire(Buffer, static_cast<size_t>(Count));
  if (Tls) {
    std::string Plain, Reply;
    const bool Fine = Tls->FromWire(Wire, Plain, Reply);
    Outbound += Reply;
    if (!Fine) {
      FlushSocket();
      Lost(Tls->Failure());
      return;
    }
    Wire.swap(Plain);
    // No application data arrives before the handshake ends.
    if (!Tls->Ready()) return;
  }
  if (Telnet) {
    std::string Plain, Reply;
    if (!Telnet->FromWire(Wire, Plain, Reply)) {
      Lost(Telnet->Failure());
      return;
    }
    SendTelnetWire(Reply);
    // Sending the reply can lose the connection, and the received bytes are then dropped along
    // with it.
    if (State != TState::Connected) return;
    Wire.swap(Plain);
  }
  ToPty += Wire;
  // Without Telnet, the first read after the handshake (or the first read at all, without TLS)
  // makes the session ready. With Telnet it waits for COM Port Control, or for the ready timer.
  if (!Ready && (!Telnet || Telnet->ComPortOn())) BecomeReady(Telnet != nullptr);
}

void TTtySession::FlushSocket() {
  if (State != TState::Connected) return;
  while (!Outbound.Empty()) {
    // MSG_NOSIGNAL: a closed peer gives EPIPE here instead of a signal.
    const ssize_t Sent = ::send(Socket, Outbound.Data(), Outbound.Size(), MSG_NOSIGNAL);
    if (Sent < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      Lost(std::strerror(errno));
      return;
    }
    // A partial send leaves the rest queued; after EAGAIN the loop waits for POLLOUT.
    Outbound.Consume(static_cast<size_t>(Sent));
  }
}

bool TTtySession::WantPtyRead() const {
  if (State == TState::Connected && Ready) {
    if (Telnet && Telnet->Suspended()) return false;
    // Past SocketBacklogLimit the master is not read, so the bytes wait in the pseudo-terminal
    // rather than in Outbound.
    return Outbound.Size() < SocketBacklogLimit;
  }
  // Negotiating: the bytes wait within their bound. Disconnected: past the
  // bound they are read and dropped, as a line without a far end drops them.
  return State != TState::Connected || Held.size() < HeldLimit;
}

void TTtySession::ReadPty() {
  TPtyPacket Packet;
  if (!Pty.Read(Packet)) {
    // EIO: nobody has the device open right now; this end keeps it open,
    // so this is not expected. The loop goes on.
    return;
  }
  if (Packet.Kind == TPtyPacket::Data) {
    if (State == TState::Connected && Ready) {
      SendPlain(Packet.Bytes);
    } else {
      PutHeld(Packet.Bytes);
    }
    return;
  }
  if (Packet.Kind != TPtyPacket::Status) return;
  if (Packet.SettingsChanged) {
    // EXTPROC is restored before the new state is read, so the change after this one is reported
    // too.
    Pty.KeepExtproc();
    std::string Wire;
    Line.TerminalChanged(Pty.Line(), Wire);
    // Line is updated even without COM Port Control; only the sending of the wire depends on it.
    if (Telnet && Telnet->ComPortOn()) SendTelnetWire(Wire);
  }
  // A flush by the program: what it dropped is dropped on the way too.
  if (Packet.FlushedOutput) Held.clear();
  if (Packet.FlushedInput) ToPty.Clear();
  if (Telnet && Telnet->ComPortOn() && (Packet.FlushedInput || Packet.FlushedOutput)) {
    // Both bits are set when both directions were flushed.
    const uint8_t Which = (Packet.FlushedInput ? ComPort::PurgeReceived : 0) |
                          (Packet.FlushedOutput ? ComPort::PurgeTransmit : 0);
    SendTelnetWire(TTelnetLayer::ComPortMessage(ComPort::PurgeData, std::string(1, char(Which))));
  }
}

void TTtySession::FlushPty() {
  while (!ToPty.Empty()) {
    const long Written = Pty.Write(ToPty.Data(), ToPty.Size());
    if (Written <= 0) return;  // full (EAGAIN): the program reads on
    ToPty.Consume(static_cast<size_t>(Written));
  }
}

// --- The loop ----------------------------------------------------------------

bool TTtySession::HandleSignal(int SignalFd) {
  signalfd_siginfo Info;
  // Reads every queued signal; the descriptor is non-blocking, so the loop ends when none is left.
  while (::read(SignalFd, &Info, sizeof Info) == static_cast<ssize_t>(sizeof Info)) {
    switch (Info.ssi_signo) {
      case SIGTERM:
      case SIGINT:
        return false;
      case SIGUSR1:
        // One BREAK at a time: a SIGUSR1 during a BREAK is ignored without a message.
        if (State == TState::Connected && Telnet && Telnet->ComPortOn() && !BreakPending) {
          SendTelnetWire(TLineFollower::BreakOn());
          BreakPending = true;
          BreakEnd = TClock::now() + std::chrono::milliseconds(Options.BreakMs);
        } else if (!BreakPending) {
          Say("SIGUSR1: no RFC 2217 connection now, no BREAK sent");
        }
        break;
      case SIGHUP:
        // With the delay reset and RetryAt set to now, the next RunTimers starts an attempt at
        // once, whatever the state was.
        RetryMs = FirstRetryMs;
        if (State != TState::Waiting) {
          Ready = false;
          ScheduleRetry("SIGHUP: connection to " + Peer + " ended");
        } else {
          Say("SIGHUP: connecting again now");
        }
        RetryAt = TClock::now();
        break;
      default:
        break;
    }
  }
  return true;
}

// The nearest deadline that matters in the current state, and at most 60 s.
int TTtySession::PollTimeoutMs() const {
  int Timeout = 60000;
  if (State == TState::Waiting) Timeout = std::min(Timeout, MsUntil(RetryAt));
  if (State == TState::Connecting) Timeout = std::min(Timeout, MsUntil(ConnectDeadline));
  if (State == TState::Connected && !Ready) Timeout = std::min(Timeout, MsUntil(ReadyDeadline));
  if (BreakPending) Timeout = std::min(Timeout, MsUntil(BreakEnd));
  // A pseudo-terminal's master is not always woken when its other side has
  // made room: while bytes wait for the terminal, the write is tried again
  // every PtyRetryMs as well.
  if (!ToPty.Empty()) Timeout = std::min(Timeout, PtyRetryMs);
  return Timeout;
}

void TTtySession::RunTimers() {
  const TClock::time_point Now = TClock::now();
  if (State == TState::Waiting && Now >= RetryAt) {
    StartAttempt();
  } else if (State == TState::Connecting && Now >= ConnectDeadline) {
    LastConnectError = "no answer within " + Seconds(ConnectTimeoutMs);
    // An address that does not answer is given up for the next address of the name.
    if (!TryNextAddress()) ScheduleRetry("cannot connect to " + Peer + ": " + LastConnectError);
  } else if (State == TState::Connected && !Ready && Now >= ReadyDeadline) {
    if (Tls && !Tls->Ready()) {
      Lost("the TLS handshake took longer than " + Seconds(ReadyTimeoutMs));
    } else {
      // The handshake is done but COM Port Control was not agreed, so the connection is used
      // without line settings.
      BecomeReady(false);
    }
  }
  if (BreakPending && Now >= BreakEnd) {
    BreakPending = false;
    // ScheduleRetry clears BreakPending, so a connection lost during a BREAK gets no BreakOff.
    SendTelnetWire(TLineFollower::BreakOff());
  }
}

int TTtySession::Run(int SignalFd) {
  StartAttempt();
  for (;;) {
    // The queues are flushed before poll, so the events asked for match what is still waiting.
    FlushSocket();
    FlushPty();
    pollfd Fds[3] = {};
    Fds[0] = {SignalFd, POLLIN, 0};
    Fds[1].fd = Pty.Master();
    if (WantPtyRead()) Fds[1].events |= POLLIN;
    if (!ToPty.Empty()) Fds[1].events |= POLLOUT;
    Fds[2].fd = Socket;
    if (State == TState::Connecting) Fds[2].events = POLLOUT;
    if (State == TState::Connected) {
      // While ToPty is at its limit the socket is not read, so the server's data waits in TCP
      // rather than in memory.
      if (ToPty.Size() < PtyBacklogLimit) Fds[2].events |= POLLIN;
      if (!Outbound.Empty()) Fds[2].events |= POLLOUT;
    }
    // Without a socket only two entries are passed, and Fds[2] is ignored.
    const int Count = ::poll(Fds, Socket >= 0 ? 3 : 2, PollTimeoutMs());
    if (Count < 0 && errno != EINTR) {
      Say(std::string("poll failed: ") + std::strerror(errno));
      return 1;
    }
    // Signals are handled first, so SIGTERM ends the loop before any more work is done.
    if (Count > 0 && (Fds[0].revents & POLLIN) && !HandleSignal(SignalFd)) return 0;
    if (Count > 0 && Socket >= 0 && Fds[2].revents) {
      if (State == TState::Connecting) {
        int Error = 0;
        socklen_t Length = sizeof Error;
        ::getsockopt(Socket, SOL_SOCKET, SO_ERROR, &Error, &Length);
        if (Error == 0) {
          Connected();
        } else {
          LastConnectError = std::strerror(Error);
          if (!TryNextAddress()) ScheduleRetry("cannot connect to " + Peer + ": " + LastConnectError);
        }
      } else if (State == TState::Connected) {
        if (Fds[2].revents & POLLOUT) FlushSocket();
        // FlushSocket may have lost the connection. POLLHUP and POLLERR go to ReadSocket, so recv
        // reports the close or the error.
        if (State == TState::Connected && (Fds[2].revents & (POLLIN | POLLHUP | POLLERR))) ReadSocket();
      }
    }
    if (Count > 0 && (Fds[1].revents & POLLIN)) ReadPty();
    // Timers are checked on every turn, including after a wake for data, since poll's timeout may
    // not have run out.
    RunTimers();
  }
}

}  // namespace quillan
