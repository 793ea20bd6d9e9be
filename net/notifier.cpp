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

#include "net/socketerror.h"
#include "platform/application.h"

namespace quillan {

namespace {

// Every watched socket's readiness comes through one epoll set, and the event
// loop watches only that set's descriptor. The loop's own poll then covers a
// handful of descriptors instead of one or two per connection, so a wake-up
// costs the same with ten clients or ten thousand. The set is level-triggered,
// as the loop's notifiers are: what is not handled now is announced again.
// It exists only while some socket is watched, so an idle program holds no
// descriptor for it.
class TSocketSet {
public:
  static TSocketSet& Instance() {
    static TSocketSet Set;
    return Set;
  }

  // A key for a new member; keys are never reused, so an event that was
  // fetched for a member that is gone finds nobody.
  uint64_t Join(TSocketNotifier* Member) {
    if (Epoll < 0 && !Start()) return 0;
    Members.emplace(++LastKey, Member);
    return LastKey;
  }

  void Leave(uint64_t Key, int Fd, uint32_t Registered) {
    if (Members.erase(Key) == 0) return;
    if (Registered) ::epoll_ctl(Epoll, EPOLL_CTL_DEL, Fd, nullptr);
    if (Members.empty()) Stop();
  }

  // Asks for Events on Fd (0: none, and then not even hang-ups and errors,
  // which epoll reports unasked). Registered holds what the set has now.
  void Change(uint64_t Key, int Fd, uint32_t& Registered, uint32_t Events) {
    if (Events == Registered || Epoll < 0) return;
    epoll_event Event{};
    Event.events = Events;
    Event.data.u64 = Key;
    const int Operation = !Registered ? EPOLL_CTL_ADD : !Events ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(Epoll, Operation, Fd, &Event) == 0) Registered = Events;
  }

private:
  bool Start() {
    Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (Epoll < 0) return false;
    Ready = new QSocketNotifier(Epoll, QSocketNotifier::Read);
    QObject::connect(Ready, &QSocketNotifier::activated, [this] { OnReady(); });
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
    epoll_event Events[256];
    const int Count = ::epoll_wait(Epoll, Events, 256, 0);
    for (int I = 0; I < Count; ++I) {
      // A handler may end other members, or the whole set with the last one.
      const auto Found = Members.find(Events[I].data.u64);
      if (Found == Members.end()) continue;
      TSocketNotifier* Member = Found->second;
      const uint32_t What = Events[I].events;
      Dispatch([Member, What] { Member->Ready(What); });
    }
  }

  int Epoll = -1;
  QSocketNotifier* Ready = nullptr;
  uint64_t LastKey = 0;
  std::unordered_map<uint64_t, TSocketNotifier*> Members;
};

}  // namespace

TSocketNotifier::TSocketNotifier(int Handle, TMode WatchMode, TSocketSink EventSink)
    : FHandle(Handle), Mode(WatchMode), Sink(std::move(EventSink)), Key(TSocketSet::Instance().Join(this)) {
  // A connect completes when the handle becomes writable; until then there is
  // nothing to read.
  ReadOn = Mode != TMode::Connecting;
  WriteOn = Mode == TMode::Connecting;
  UpdateInterest();
}

TSocketNotifier::~TSocketNotifier() {
  if (Key) TSocketSet::Instance().Leave(Key, FHandle, Registered);
}

void TSocketNotifier::UpdateInterest() {
  if (!Key) return;
  // A paused connection is asked only for its end, and once its peer has
  // closed in order only for a failure; hang-ups and errors come with any
  // other interest.
  const uint32_t Events = (ReadOn ? EPOLLIN : 0u) | (EndWatched ? EPOLLRDHUP : 0u) | (WriteOn ? EPOLLOUT : 0u) |
                          (FailureWatched ? EPOLLERR : 0u);
  TSocketSet::Instance().Change(Key, FHandle, Registered, Events);
}

void TSocketNotifier::Ready(uint32_t Events) {
  const bool Failed = Events & (EPOLLHUP | EPOLLERR);
  if (WriteOn && ((Events & EPOLLOUT) || Failed)) {
    // Sending the kept bytes may fail and end the connection, and this watcher with it.
    QPointer<TSocketNotifier> Alive(this);
    WriteReady();
    if (Alive.isNull()) return;
  }
  if (ReadOn && ((Events & EPOLLIN) || Failed)) return ReadReady();
  if ((EndWatched && (Events & EPOLLRDHUP)) || ((EndWatched || FailureWatched) && Failed)) PeerEnded();
}

void TSocketNotifier::Rearm() {
  Consumed = true;
  UpdateReading();
}

void TSocketNotifier::UpdateReading() {
  ReadOn = Mode != TMode::Connecting && !CloseDelivered && !Paused;
  // Without the end watch a paused connection's end would go unseen. Once its
  // peer has closed in order the close is known; a reset may still follow.
  const bool Watched = Mode == TMode::Connected && !CloseDelivered && Paused;
  EndWatched = Watched && !PeerFinished;
  FailureWatched = Watched && PeerFinished;
  UpdateInterest();
}

void TSocketNotifier::SetReadPaused(bool Value) {
  if (Value == Paused || Mode == TMode::Connecting) return;
  Paused = Value;
  UpdateReading();
}

// The peer of a paused connection has closed, reset or failed. An orderly
// close with bytes still unread waits for reading to resume: those bytes are
// read first, through the usual Read announcements, and the close is then
// found as for an unpaused connection. Any other end is handled now, as the
// Close of an unpaused connection: a reset or failure takes unread bytes with
// it, and a close with nothing unread leaves nothing to wait for.
void TSocketNotifier::PeerEnded() {
  int Error = 0;
  socklen_t Length = sizeof Error;
  if (::getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) Error = errno;
  int Unread = 0;
  if (Error == 0 && !PeerFinished && ::ioctl(FHandle, FIONREAD, &Unread) == 0 && Unread > 0) {
    PeerFinished = true;
    return UpdateReading();
  }
  DeliverClose(SocketErrorFromErrno(Error));
}

bool TSocketNotifier::Deliver(TSocketEvent Kind, int32_t ErrorCode, int32_t Count) {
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
  ReadOn = WriteOn = EndWatched = FailureWatched = false;
  UpdateInterest();
  Pending.clear();
  PendingOffset = 0;
  Deliver(TSocketEvent::Close, ErrorCode);
}

void TSocketNotifier::ReadReady() {
  if (Mode == TMode::Connecting) return;
  if (Mode == TMode::Listening) {
    Consumed = false;
    if (Deliver(TSocketEvent::Accept, 0) && !Consumed) StopReading();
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
      return DeliverClose(LastSocketError());
    }
  }
  Consumed = false;
  // A failed count is passed on as -1: the reader asks again and reports.
  const bool Alive = Deliver(TSocketEvent::Read, 0, Counted ? Count : -1);
  if (Alive && !Consumed) StopReading();
}

void TSocketNotifier::WriteReady() {
  if (Mode == TMode::Connecting) {
    int Error = 0;
    socklen_t Length = sizeof Error;
    if (::getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0) Error = errno;
    WriteOn = false;
    if (Error == 0) {
      Mode = TMode::Connected;
      ReadOn = true;
    }
    UpdateInterest();
    Deliver(TSocketEvent::Connect, SocketErrorFromErrno(Error));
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
      return DeliverClose(LastSocketError());
    }
    PendingOffset += static_cast<size_t>(Sent);
  }
  if (PendingOffset == Pending.size()) {
    Pending.clear();
    PendingOffset = 0;
  }
  UpdateWriting();
}

void TSocketNotifier::UpdateWriting() {
  WriteOn = Mode == TMode::Connecting || (Unsent() > 0 && !CloseDelivered);
  UpdateInterest();
}

// A readiness nobody answered is not announced again until the next receive
// or accept (Rearm), so a handler that ignores a handle cannot make the loop
// spin.
void TSocketNotifier::StopReading() {
  ReadOn = false;
  UpdateInterest();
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
  UpdateWriting();
  return TSendResult::Done;
}

}  // namespace quillan
