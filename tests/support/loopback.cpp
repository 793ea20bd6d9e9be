#include "tests/support/loopback.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/wait.h"

namespace {

sockaddr_in LoopbackAddress(const std::string& Address, uint16_t Port) {
  sockaddr_in Result{};
  Result.sin_family = AF_INET;
  Result.sin_port = htons(Port);
  ::inet_pton(AF_INET, Address.c_str(), &Result.sin_addr);
  return Result;
}

void SetNonBlocking(int Fd) { ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

TLoopbackPeer::TLoopbackPeer(uint16_t Port, const std::string& SourceAddress, bool Blocking) {
  Connect(Port, SourceAddress, Blocking);
}

std::unique_ptr<TLoopbackPeer> TLoopbackPeer::Adopt(int Handle) {
  auto Peer = std::make_unique<TLoopbackPeer>();
  Peer->Fd = Handle;
  SetNonBlocking(Handle);
  return Peer;
}

TLoopbackPeer::~TLoopbackPeer() { Close(); }

bool TLoopbackPeer::Connect(uint16_t Port, const std::string& SourceAddress, bool Blocking) {
  Close();
  Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    Error = errno;
    return false;
  }
  if (ReceiveBufferSize > 0) ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &ReceiveBufferSize, sizeof ReceiveBufferSize);
  const sockaddr_in Source = LoopbackAddress(SourceAddress, 0);
  const sockaddr_in Target = LoopbackAddress("127.0.0.1", Port);
  if (!Blocking) SetNonBlocking(Fd);
  if (::bind(Fd, reinterpret_cast<const sockaddr*>(&Source), sizeof Source) != 0 ||
      (::connect(Fd, reinterpret_cast<const sockaddr*>(&Target), sizeof Target) != 0 && errno != EINPROGRESS)) {
    Error = errno;
    ::close(Fd);
    Fd = -1;
    return false;
  }
  SetNonBlocking(Fd);
  return true;
}

uint16_t TLoopbackPeer::LocalPort() const {
  sockaddr_in Local{};
  socklen_t Length = sizeof Local;
  if (Fd < 0 || ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Local), &Length) != 0) return 0;
  return ntohs(Local.sin_port);
}

bool TLoopbackPeer::Send(std::string_view Bytes, int TimeoutMs) {
  size_t Done = 0;
  bool Failed = false;
  auto Push = [&] {
    while (Done < Bytes.size()) {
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
  return WaitUntil(Push, TimeoutMs) && !Failed;
}

size_t TLoopbackPeer::ReadAvailable(size_t MaxBytes) {
  size_t Total = 0;
  char Chunk[65536];
  while (Fd >= 0 && Total < MaxBytes) {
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

bool TLoopbackPeer::ReadAtLeast(size_t Count, int TimeoutMs) {
  return WaitUntil(
      [&] {
        ReadAvailable();
        return Buffer.size() >= Count;
      },
      TimeoutMs);
}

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
  const linger Abort{1, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  Close();
}

TLoopbackListener::TLoopbackListener(uint16_t Port, const std::string& Address) {
  Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return;
  const int On = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  sockaddr_in Local = LoopbackAddress(Address, Port);
  socklen_t Length = sizeof Local;
  if (::bind(Fd, reinterpret_cast<const sockaddr*>(&Local), sizeof Local) != 0 || ::listen(Fd, 16) != 0 ||
      ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Local), &Length) != 0) {
    Close();
    return;
  }
  FPort = ntohs(Local.sin_port);
}

TLoopbackListener::~TLoopbackListener() { Close(); }

std::unique_ptr<TLoopbackPeer> TLoopbackListener::Accept(int TimeoutMs) {
  int Handle = -1;
  WaitUntil(
      [&] {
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

uint16_t UnusedLoopbackPort() {
  TLoopbackListener Probe;
  return Probe.Port();
}
