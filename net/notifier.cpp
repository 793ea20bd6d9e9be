#include "net/notifier.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <unordered_map>
#include <utility>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/wsaerrors.h"
#include "platform/application.h"

namespace {

// Watches paused connections for their peer's close, reset or failure without
// watching their bytes: one epoll set asked only for hang-ups (EPOLLRDHUP;
// EPOLLHUP and EPOLLERR always come), itself watched by one notifier. It
// exists only while some connection is paused, so an idle program holds no
// descriptor for it.
class TEndWatch {
public:
  static TEndWatch& Instance() {
    static TEndWatch Watch;
    return Watch;
  }

  bool Add(int Fd, TSocketNotifier* Notifier) {
    if (Epoll < 0 && !Start()) return false;
    epoll_event Event{};
    Event.events = EPOLLRDHUP;
    Event.data.fd = Fd;
    if (::epoll_ctl(Epoll, EPOLL_CTL_ADD, Fd, &Event) != 0) {
      if (Watched.empty()) Stop();
      return false;
    }
    Watched[Fd] = Notifier;
    return true;
  }

  void Remove(int Fd) {
    if (Watched.erase(Fd) == 0) return;
    ::epoll_ctl(Epoll, EPOLL_CTL_DEL, Fd, nullptr);
    if (Watched.empty()) Stop();
  }

private:
  bool Start() {
    Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (Epoll < 0) return false;
    Ready = new QSocketNotifier(Epoll, QSocketNotifier::Read);
    QObject::connect(Ready, &QSocketNotifier::activated, [this] { Dispatch([this] { OnReady(); }); });
    return true;
  }

  void Stop() {
    // May run inside the notifier's own activation: it goes later.
    Ready->setEnabled(false);
    Ready->deleteLater();
    Ready = nullptr;
    ::close(Epoll);
    Epoll = -1;
  }

  void OnReady() {
    epoll_event Events[64];
    const int Count = ::epoll_wait(Epoll, Events, 64, 0);
    for (int I = 0; I < Count; ++I) {
      auto Found = Watched.find(Events[I].data.fd);
      // PeerEnded removes the entry; once the set is empty it is closed.
      if (Found != Watched.end()) Found->second->PeerEnded();
    }
  }

  int Epoll = -1;
  QSocketNotifier* Ready = nullptr;
  std::unordered_map<int, TSocketNotifier*> Watched;
};

}  // namespace

TSocketNotifier::TSocketNotifier(int Handle, TMode Mode, TSocketSink Sink)
    : FHandle(Handle), Mode(Mode), Sink(std::move(Sink)) {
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
  if (EndWatched) TEndWatch::Instance().Remove(FHandle);
  ReadNotifier->setEnabled(false);
  WriteNotifier->setEnabled(false);
}

void TSocketNotifier::Rearm() {
  Consumed = true;
  UpdateReadNotifier();
}

void TSocketNotifier::UpdateReadNotifier() {
  const bool Want = Mode != TMode::Connecting && !CloseDelivered && !Paused;
  if (ReadNotifier->isEnabled() != Want) ReadNotifier->setEnabled(Want);
}

void TSocketNotifier::SetReadPaused(bool Value) {
  if (Value == Paused || Mode == TMode::Connecting) return;
  Paused = Value;
  if (Mode == TMode::Connected && !CloseDelivered) {
    if (Paused) {
      // Without the end watch a paused connection's end would go unseen; it
      // is then better read than left to hold its descriptor.
      EndWatched = TEndWatch::Instance().Add(FHandle, this);
      if (!EndWatched) Paused = false;
    } else if (EndWatched) {
      TEndWatch::Instance().Remove(FHandle);
      EndWatched = false;
    }
  }
  UpdateReadNotifier();
}

// The peer of a paused connection has closed, reset or failed: the end is
// handled now, as the Close of an unpaused connection; bytes it sent that were
// never read go with the connection.
void TSocketNotifier::PeerEnded() {
  int Error = 0;
  socklen_t Length = sizeof Error;
  if (::getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) Error = errno;
  DeliverClose(WsaErrorFromErrno(Error));
}

bool TSocketNotifier::Deliver(int Kind, int32_t ErrorCode, int32_t Count) {
  QPointer<TSocketNotifier> Alive(this);
  // The sink may destroy this watcher: it runs from a copy.
  const TSocketSink To = Sink;
  const int Handle = FHandle;
  Dispatch([&] { To(Handle, Kind, ErrorCode, Count); });
  return !Alive.isNull();
}

void TSocketNotifier::DeliverClose(int32_t ErrorCode) {
  if (CloseDelivered) return;
  CloseDelivered = true;
  if (EndWatched) TEndWatch::Instance().Remove(FHandle);
  EndWatched = false;
  ReadNotifier->setEnabled(false);
  WriteNotifier->setEnabled(false);
  Pending.clear();
  PendingOffset = 0;
  Deliver(FD_CLOSE, ErrorCode);
}

void TSocketNotifier::ReadReady() {
  if (Mode == TMode::Connecting) return;
  if (Mode == TMode::Listening) {
    Consumed = false;
    if (Deliver(FD_ACCEPT, 0) && !Consumed) ReadNotifier->setEnabled(false);
    return;
  }
  // Readable with nothing pending means the connection ended: a zero-byte peek
  // is an orderly close, an error is a reset or abort. Nothing to read and no
  // end is a stale readiness; the watch stays on, as the next one may matter.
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
  // A failed count is passed on as -1: the reader asks again and reports.
  const bool Alive = Deliver(FD_READ, 0, Counted ? Count : -1);
  if (Alive && !Consumed) ReadNotifier->setEnabled(false);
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
