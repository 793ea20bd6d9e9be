#include "net/notifier.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include "net/SimpleTCP.h"
#include "net/wsaerrors.h"
#include "platform/application.h"

int CreateStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP); }

TSocketNotifier::TSocketNotifier(int Handle, TCustomSocket* Target, TMode Mode)
    : FHandle(Handle), Target(Target), Mode(Mode) {
  ReadNotifier = new QSocketNotifier(Handle, QSocketNotifier::Read, this);
  WriteNotifier = new QSocketNotifier(Handle, QSocketNotifier::Write, this);
  connect(ReadNotifier, &QSocketNotifier::activated, this, [this] { ReadReady(); });
  connect(WriteNotifier, &QSocketNotifier::activated, this, [this] { WriteReady(); });
  // A connect completes when the handle becomes writable; until then there is
  // nothing to read.
  ReadNotifier->setEnabled(Mode != TMode::Connecting);
  WriteNotifier->setEnabled(Mode == TMode::Connecting);
}

// The notifiers are children and go with this object; the dispatcher copes with
// a notifier destroyed inside its own activation.
TSocketNotifier::~TSocketNotifier() {
  ReadNotifier->setEnabled(false);
  WriteNotifier->setEnabled(false);
}

void TSocketNotifier::Rearm() {
  Consumed = true;
  if (Mode != TMode::Connecting && !CloseDelivered && !Paused && !ReadNotifier->isEnabled())
    ReadNotifier->setEnabled(true);
}

void TSocketNotifier::SetReadPaused(bool Value) {
  if (Value == Paused || Mode != TMode::Connected) return;
  Paused = Value;
  if (Paused)
    ReadNotifier->setEnabled(false);
  else if (!CloseDelivered)
    ReadNotifier->setEnabled(true);
}

bool TSocketNotifier::Deliver(int Kind, int32_t ErrorCode) {
  QPointer<TSocketNotifier> Alive(this);
  TCustomSocket* To = Target;
  const int Handle = FHandle;
  Dispatch([&] { To->SocketNotification(Handle, Kind, ErrorCode); });
  return !Alive.isNull();
}

void TSocketNotifier::DeliverClose(int32_t ErrorCode) {
  if (CloseDelivered) return;
  CloseDelivered = true;
  ReadNotifier->setEnabled(false);
  WriteNotifier->setEnabled(false);
  Pending.clear();
  PendingOffset = 0;
  Deliver(FD_CLOSE, ErrorCode);
}

namespace {

// The Read being announced: the handle and the count found for it.
struct TAnnounced {
  int Handle = -1;
  int32_t Count = 0;
} Announced;

}  // namespace

void TSocketNotifier::ReadReady() {
  if (Mode == TMode::Connecting) return;
  if (Mode == TMode::Listening) {
    Consumed = false;
    if (Deliver(FD_ACCEPT, 0) && !Consumed) ReadNotifier->setEnabled(false);
    return;
  }
  // Readable with nothing pending means the connection ended: a zero-byte peek
  // is an orderly close, an error is a reset or abort.
  int Count = 0;
  const bool Counted = ::ioctl(FHandle, FIONREAD, &Count) == 0;
  if (Counted && Count == 0) {
    char Byte;
    const ssize_t Peeked = ::recv(FHandle, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (Peeked == 0) return DeliverClose(0);
    if (Peeked < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      return DeliverClose(LastWsaError());
    }
  }
  Consumed = false;
  if (Counted && Count > 0) Announced = {FHandle, Count};
  const bool Alive = Deliver(FD_READ, 0);
  Announced = {};
  if (Alive && !Consumed) ReadNotifier->setEnabled(false);
}

bool TSocketNotifier::TakeAnnouncedPending(int Handle, int32_t& Count) {
  if (Announced.Handle != Handle || Handle < 0) return false;
  Count = Announced.Count;
  Announced = {};
  return true;
}

void TSocketNotifier::WriteReady() {
  if (Mode == TMode::Connecting) {
    int Error = 0;
    socklen_t Length = sizeof Error;
    if (::getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) Error = errno;
    WriteNotifier->setEnabled(false);
    if (Error == 0) {
      Mode = TMode::Connected;
      ReadNotifier->setEnabled(true);
      UpdateWriteNotifier();
    }
    Deliver(FD_CONNECT, WsaErrorFromErrno(Error));
    return;
  }
  Flush();
}

void TSocketNotifier::Flush() {
  while (PendingOffset < Pending.size()) {
    const ssize_t Sent =
        ::send(FHandle, Pending.data() + PendingOffset, Pending.size() - PendingOffset, MSG_NOSIGNAL);
    if (Sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      // The connection can take no more bytes: the kept ones are lost with it.
      return DeliverClose(LastWsaError());
    }
    PendingOffset += static_cast<size_t>(Sent);
  }
  if (PendingOffset == Pending.size()) {
    Pending.clear();
    PendingOffset = 0;
  }
  UpdateWriteNotifier();
}

void TSocketNotifier::UpdateWriteNotifier() {
  const bool Want = Mode == TMode::Connecting || (Unsent() > 0 && !CloseDelivered);
  if (WriteNotifier->isEnabled() != Want) WriteNotifier->setEnabled(Want);
}

TSocketNotifier::TSendResult TSocketNotifier::Send(const char* Data, size_t Length, size_t MaxKept, int& Error) {
  size_t Taken = 0;
  // Bytes kept earlier go first; new ones wait behind them.
  if (Unsent() == 0 && Mode == TMode::Connected) {
    for (;;) {
      const ssize_t Sent = ::send(FHandle, Data + Taken, Length - Taken, MSG_NOSIGNAL);
      if (Sent >= 0) {
        Taken += static_cast<size_t>(Sent);
        if (Taken == Length) return TSendResult::Done;
        break;  // the kernel took part: its buffer is full
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      Error = errno;
      return TSendResult::Failed;
    }
  }
  const size_t Rest = Length - Taken;
  if (Unsent() + Rest > MaxKept) return TSendResult::Overflow;
  if (PendingOffset > 0 && PendingOffset >= Pending.size() / 2) {
    Pending.erase(0, PendingOffset);
    PendingOffset = 0;
  }
  Pending.append(Data + Taken, Rest);
  UpdateWriteNotifier();
  return TSendResult::Done;
}
