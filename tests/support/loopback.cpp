/*
 * Wraps POSIX TCP sockets on the loopback interface for tests: TLoopbackPeer is the connecting or
 * accepted side, TLoopbackListener accepts connections, and two free functions probe for a usable
 * port and for an IPv6 loopback. Sockets are made non-blocking once connected or accepted, and
 * each wait goes through WaitUntil with a lambda that retries the system call, so the component
 * under test, running on the same thread, gets its event loop turned between tries. The helpers in
 * the anonymous namespace build socket addresses from text and read the port back out.
 */
#include "tests/support/loopback.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/wait.h"

namespace {

// A loopback socket address: IPv6 when Address holds a ":" ("::1"),
// IPv4 otherwise.
struct TLoopbackAddress {
  // Storage is large enough for either family; Length records which structure size to pass to bind
  // and connect.
  sockaddr_storage Storage{};
  socklen_t Length = 0;
  int Family() const { return Storage.ss_family; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&Storage); }
  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&Storage); }
};

bool IsIpv6(const std::string& Address) { return Address.find(':') != std::string::npos; }

TLoopbackAddress LoopbackAddress(const std::string& Address, uint16_t Port) {
  TLoopbackAddress Result;
  if (IsIpv6(Address)) {
    auto& V6 = reinterpret_cast<sockaddr_in6&>(Result.Storage);
    V6.sin6_family = AF_INET6;
    V6.sin6_port = htons(Port);
    ::inet_pton(AF_INET6, Address.c_str(), &V6.sin6_addr);
    Result.Length = sizeof V6;
  } else {
    auto& V4 = reinterpret_cast<sockaddr_in&>(Result.Storage);
    V4.sin_family = AF_INET;
    V4.sin_port = htons(Port);
    ::inet_pton(AF_INET, Address.c_str(), &V4.sin_addr);
    Result.Length = sizeof V4;
  }
  return Result;
}

// Ports sit in network byte order inside the structures; ntohs turns them back.
uint16_t PortOf(const sockaddr_storage& Address) {
  return ntohs(Address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(Address).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(Address).sin_port);
}

// The existing flags are kept and O_NONBLOCK is added to them.
void SetNonBlocking(int Fd) { ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

TLoopbackPeer::TLoopbackPeer(uint16_t Port, const std::string& SourceAddress, bool Blocking) {
  Connect(Port, SourceAddress, Blocking);
}

std::unique_ptr<TLoopbackPeer> TLoopbackPeer::Adopt(int Handle) {
  auto Peer = std::make_unique<TLoopbackPeer>();
  Peer->Fd = Handle;
  // The accepted handle becomes non-blocking so sends and reads on it never wait; the peer now
  // owns it and closes it when it goes.
  SetNonBlocking(Handle);
  return Peer;
}

TLoopbackPeer::~TLoopbackPeer() { Close(); }

bool TLoopbackPeer::Connect(uint16_t Port, const std::string& SourceAddress, bool Blocking) {
  // An earlier connection is closed first, so the same object can connect again.
  Close();
  // Port 0 lets the system choose the local port, while the address lets a test connect from a
  // chosen 127.x.y.z.
  const TLoopbackAddress Source = LoopbackAddress(SourceAddress, 0);
  // The target follows the source family: an IPv6 source connects to ::1, any other to 127.0.0.1.
  const TLoopbackAddress Target = LoopbackAddress(IsIpv6(SourceAddress) ? "::1" : "127.0.0.1", Port);
  Fd = ::socket(Source.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    Error = errno;
    return false;
  }
  // The buffer size is set before connecting, while the receive window is still to be agreed in
  // the handshake.
  if (ReceiveBufferSize > 0) ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBufferSize, sizeof ReceiveBufferSize);
  if (!Blocking) SetNonBlocking(Fd);
  if (::bind(Fd, Source.Get(), Source.Length) != 0 ||
      (::connect(Fd, Target.Get(), Target.Length) != 0 && errno != EINPROGRESS)) {
    Error = errno;
    ::close(Fd);
    Fd = -1;
    return false;
  }
  // A blocking connection also becomes non-blocking now, so later sends and reads never wait.
  SetNonBlocking(Fd);
  return true;
}

uint16_t TLoopbackPeer::LocalPort() const {
  sockaddr_storage Local{};
  socklen_t Length = sizeof Local;
  // 0 when the peer is not open or the address cannot be read.
  if (Fd < 0 || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Local), &Length) != 0) return 0;
  return PortOf(Local);
}

bool TLoopbackPeer::Send(std::string_view Bytes, int TimeoutMs) {
  size_t Done = 0;
  bool Failed = false;
  // Push returns true to end the wait (all bytes sent, or a hard error) and false on EAGAIN or
  // EINTR so WaitUntil spins and retries; Done persists across tries, so a partial send resumes
  // where it stopped.
  auto Push = [&] {
    while (Done < Bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that would end the test process.
      const ssize_t Sent = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (Sent > 0) {
        Done += static_cast<size_t>(Sent);
        continue;
      }
      if (Sent < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      Error = errno;
      Failed = true;
      return true;
    }
    return true;
  };
  if (Fd < 0) return false;
  // False both when the wait timed out and when Push met a hard error.
  return WaitUntil(Push, TimeoutMs) && !Failed;
}

size_t TLoopbackPeer::ReadAvailable(size_t MaxBytes) {
  size_t Total = 0;
  char Chunk[65536];
  // Reading stops at MaxBytes, at end of stream or when nothing more is waiting; that last case
  // also leaves EAGAIN in LastError.
  while (Fd >= 0 && Total < MaxBytes) {
    // Each recv asks for no more than what remains, so MaxBytes 10 never appends more than 10
    // bytes.
    const size_t Want = std::min(sizeof Chunk, MaxBytes - Total);
    const ssize_t Got = ::recv(Fd, Chunk, Want, MSG_DONTWAIT);
    if (Got <= 0) {
      if (Got < 0) Error = errno;
      break;
    }
    Buffer.append(Chunk, static_cast<size_t>(Got));
    Total += static_cast<size_t>(Got);
  }
  return Total;
}

// Count is measured against the whole buffer, including bytes received earlier and not cleared.
bool TLoopbackPeer::ReadAtLeast(size_t Count, int TimeoutMs) {
  return WaitUntil(
      [&] {
        ReadAvailable();
        return Buffer.size() >= Count;
      },
      TimeoutMs);
}

// Data arriving while waiting is appended to Received(); the result stays Open only when TimeoutMs
// passes, and a closed peer reports Reset because recv then fails.
TLoopbackPeer::TEnd TLoopbackPeer::WaitForEnd(int TimeoutMs) {
  TEnd End = TEnd::Open;
  WaitUntil(
      [&] {
        char Chunk[65536];
        for (;;) {
          const ssize_t Got = ::recv(Fd, Chunk, sizeof Chunk, MSG_DONTWAIT);
          if (Got > 0) {
            Buffer.append(Chunk, static_cast<size_t>(Got));
            continue;
          }
          // recv returning 0 means the other side closed in order.
          if (Got == 0) End = TEnd::Orderly;
          else if (errno != EAGAIN && errno != EINTR) {
            Error = errno;
            End = TEnd::Reset;
          }
          return End != TEnd::Open;
        }
      },
      TimeoutMs);
  return End;
}

void TLoopbackPeer::Close() {
  if (Fd < 0) return;
  ::close(Fd);
  Fd = -1;
}

void TLoopbackPeer::ShutdownWrite() {
  if (Fd >= 0) ::shutdown(Fd, SHUT_WR);
}

void TLoopbackPeer::Reset() {
  if (Fd < 0) return;
  // Lingering on with zero time makes close drop unsent data and send a reset.
  const linger Abort{1, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  Close();
}

TLoopbackListener::TLoopbackListener(uint16_t Port, const std::string& Address) {
  TLoopbackAddress Local = LoopbackAddress(Address, Port);
  // The listener is non-blocking so accept4 returns at once while no connection waits.
  Fd = ::socket(Local.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return;
  const int On = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  socklen_t Length = Local.Length;
  // getsockname reads back the port the system chose when Port was 0.
  if (::bind(Fd, Local.Get(), Local.Length) != 0 || ::listen(Fd, 16) != 0 ||
      ::getsockname(Fd, Local.Get(), &Length) != 0) {
    // On any failure the listener is closed and Port() stays 0.
    Close();
    return;
  }
  FPort = PortOf(Local.Storage);
}

TLoopbackListener::~TLoopbackListener() { Close(); }

std::unique_ptr<TLoopbackPeer> TLoopbackListener::Accept(int TimeoutMs) {
  int Handle = -1;
  WaitUntil(
      [&] {
        // The accepted handle is not made non-blocking here; Adopt does that.
        Handle = Fd < 0 ? -1 : ::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
        return Handle >= 0;
      },
      TimeoutMs);
  if (Handle < 0) return nullptr;
  return TLoopbackPeer::Adopt(Handle);
}

void TLoopbackListener::Close() {
  if (Fd < 0) return;
  ::close(Fd);
  Fd = -1;
}

// Ports are taken below the range the system hands out for outgoing
// connections: a port from that range, free at the probe, can become the
// local port of any test's client a moment later, and the listen that follows
// then fails with "address in use". Each process walks its own random start
// through the range, so parallel tests rarely probe the same port twice.
uint16_t UnusedLoopbackPort() {
  // 32768 is used when the range file cannot be read or parsed.
  int Low = 32768;
  if (std::FILE* Range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int High = 0;
    if (std::fscanf(Range, "%d %d", &Low, &High) != 2) Low = 32768;
    std::fclose(Range);
  }
  constexpr int First = 10000;
  // With fewer than 1000 ports between 10000 and Low, a port chosen by the system is used instead.
  if (Low - First < 1000) {
    TLoopbackListener Probe;
    return Probe.Port();
  }
  // Seeded once per process from the process number and the time, then counted up, so each call in
  // one process tries different ports.
  static uint32_t Next = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
  for (int Attempt = 0; Attempt < 200; ++Attempt) {
    // The port falls in [10000, Low): with Low 32768 and Next 5 it is 10005.
    const auto Port = static_cast<uint16_t>(First + Next++ % static_cast<uint32_t>(Low - First));
    // The program listens on both families at once: the port must be free on
    // the IPv6 wildcard (where the machine has IPv6) as on 127.0.0.1.
    TLoopbackListener V4(Port);
    if (!V4.IsOpen()) continue;
    // The IPv4 probe is closed before the wildcard one, so the two probes do not collide with each
    // other.
    V4.Close();
    if (Ipv6LoopbackAvailable()) {
      TLoopbackListener Both(Port, "::");
      if (!Both.IsOpen()) continue;
    }
    return Port;
  }
  // After 200 failed tries the system chooses the port.
  TLoopbackListener Probe;
  return Probe.Port();
}

bool Ipv6LoopbackAvailable() {
  // Probed once per process; later calls return the stored answer.
  static const bool Available = [] {
    TLoopbackListener Probe(0, "::1");
    return Probe.IsOpen();
  }();
  return Available;
}
