// The serial port component on Linux termios.
//
// Threads: the port is read and every event is raised on the UI thread (a read
// notifier on the descriptor). Writing is done by a writer thread of the
// component: WriteText only appends to the writer's buffer under a lock, so the
// UI thread never waits for the device. The writer reports a drained output and
// a failed device back to the UI thread through queued calls, each tagged with
// the open generation so that a report from an earlier open is dropped.

#include "platform/serial.h"

#include <QMetaObject>
#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/serial_line.h"

namespace {

constexpr size_t ReadChunk = 65536;
// Bytes kept unread before the component stops taking input from the device
// (the kernel's buffer and flow control take over from there).
constexpr size_t MinReadHold = 65536;
// Longest single wait while the kernel's output queue drains; the real wait is
// estimated from the queued bytes and the line rate.
constexpr int MaxDrainPollMs = 50;

std::string ErrnoText(int Code) { return std::strerror(Code); }

bool IsComItem(const std::string& Item, int& Number) {
  if (Item.size() < 4 || Item.size() > 12) return false;
  if (std::toupper(static_cast<unsigned char>(Item[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(Item[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(Item[2])) != 'M')
    return false;
  long Value = 0;
  for (size_t I = 3; I < Item.size(); ++I) {
    if (!std::isdigit(static_cast<unsigned char>(Item[I]))) return false;
    Value = Value * 10 + (Item[I] - '0');
  }
  if (Value < 1 || Value > 1000000) return false;
  Number = static_cast<int>(Value);
  return true;
}

bool SameTextIgnoringCase(const std::string& A, const std::string& B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::toupper(static_cast<unsigned char>(X)) ==
                  std::toupper(static_cast<unsigned char>(Y));
         });
}

}  // namespace

// The writer thread and the buffer it drains. In is filled by the UI thread
// under Lock; the writer swaps it out whole and writes it in large blocks.
class TVaCommWriter {
public:
  TVaCommWriter(TVaComm* Owner, int Fd, int WakeFd, unsigned Generation, int BitsPerSecond,
                int BitsPerChar)
      : Owner(Owner), Fd(Fd), WakeFd(WakeFd), Generation(Generation),
        BitsPerSecond(BitsPerSecond > 0 ? BitsPerSecond : 9600), BitsPerChar(BitsPerChar),
        Thread([this] { Run(); }) {}

  ~TVaCommWriter() {
    Stop.store(true);
    Wake();
    Thread.join();
  }

  void Append(const std::string& Data) {
    bool WasEmpty;
    {
      std::lock_guard<std::mutex> Guard(Lock);
      WasEmpty = In.empty();
      In.append(Data);
    }
    // The writer looks at In under the lock before it sleeps, so it needs a
    // wake-up only when it may have found In empty.
    if (WasEmpty) Wake();
  }

  // Total bytes written to the device since the open.
  uint64_t WrittenTotal() const { return Written.load(std::memory_order_acquire); }

private:
  void Wake() {
    const uint64_t One = 1;
    ssize_t R = ::write(WakeFd, &One, sizeof One);
    (void)R;
  }

  void ClearWake() {
    uint64_t Count;
    ssize_t R = ::read(WakeFd, &Count, sizeof Count);
    (void)R;
  }

  // Sleeps until woken (new data, stop) or TimeoutMs passes; also returns
  // when the device becomes writable if WantWritable is set.
  void WaitFor(bool WantWritable, int TimeoutMs) {
    pollfd Fds[2] = {{WakeFd, POLLIN, 0}, {Fd, POLLOUT, 0}};
    if (::poll(Fds, WantWritable ? 2 : 1, TimeoutMs) > 0 && (Fds[0].revents & POLLIN))
      ClearWake();
  }

  void Run() {
    std::string Out;
    size_t OutPos = 0;
    bool Draining = false;
    while (!Stop.load()) {
      if (OutPos == Out.size()) {
        Out.clear();
        OutPos = 0;
        std::lock_guard<std::mutex> Guard(Lock);
        Out.swap(In);
      }
      if (!Out.empty()) {
        const ssize_t N = ::write(Fd, Out.data() + OutPos, Out.size() - OutPos);
        if (N > 0) {
          OutPos += static_cast<size_t>(N);
          Written.fetch_add(static_cast<uint64_t>(N), std::memory_order_release);
          Draining = true;
        } else if (N < 0 && (errno == EAGAIN || errno == EINTR)) {
          WaitFor(true, -1);
        } else {
          ReportLost();
          return;
        }
        continue;
      }
      if (Draining) {
        // Our buffer is empty; the kernel's output queue is looked at only now,
        // while it drains, never while the port is idle.
        int Queued = 0;
        if (::ioctl(Fd, TIOCOUTQ, &Queued) == 0 && Queued > 0) {
          const long Ms = 1 + static_cast<long>(Queued) * BitsPerChar * 1000 / BitsPerSecond;
          WaitFor(false, static_cast<int>(std::min<long>(Ms, MaxDrainPollMs)));
          continue;
        }
        Draining = false;
        ReportDrained(WrittenTotal());
        continue;
      }
      WaitFor(false, -1);
    }
  }

  void ReportDrained(uint64_t Total);
  void ReportLost();

  TVaComm* Owner;
  const int Fd;
  const int WakeFd;
  const unsigned Generation;
  const int BitsPerSecond;
  const int BitsPerChar;
  std::mutex Lock;
  std::string In;
  std::atomic<uint64_t> Written{0};
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

class TVaCommPrivate {
public:
  explicit TVaCommPrivate(TVaComm* Owner) : Owner(Owner) {}
  static TVaCommPrivate* Of(TVaComm* Comm) { return Comm->D.get(); }

  void OpenDevice();
  void Shut();
  void OnReadable();
  void Drained(unsigned Gen, uint64_t Total);
  void Lost(unsigned Gen);
  // Reads what the device holds now into RxBuf; false when the device is gone.
  bool Fill(size_t Limit);
  size_t Hold() const {
    return std::max(MinReadHold, static_cast<size_t>(std::max(Owner->Buffers.ReadSize, 0)));
  }

  TVaComm* Owner;
  int Fd = -1;
  int WakeFd = -1;
  bool Active = false;
  unsigned Generation = 0;
  uint64_t Handed = 0;
  std::string RxBuf;
  std::unique_ptr<char[]> Scratch;
  QSocketNotifier* Reader = nullptr;
  std::unique_ptr<TVaCommWriter> Writer;
};

void TVaCommWriter::ReportDrained(uint64_t Total) {
  TVaComm* O = Owner;
  const unsigned Gen = Generation;
  QMetaObject::invokeMethod(O, [O, Gen, Total] { TVaCommPrivate::Of(O)->Drained(Gen, Total); },
                            Qt::QueuedConnection);
}

void TVaCommWriter::ReportLost() {
  TVaComm* O = Owner;
  const unsigned Gen = Generation;
  QMetaObject::invokeMethod(O, [O, Gen] { TVaCommPrivate::Of(O)->Lost(Gen); }, Qt::QueuedConnection);
}

void TVaCommPrivate::OpenDevice() {
  const std::string Path = Owner->DevicePath();
  TLineSettings Line;
  std::string Why;
  if (!LineSettingsFor(*Owner, Line, Why))
    throw EVaCommError("Cannot open " + Owner->PortItem() + ": " + Why);

  const int F = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (F < 0) throw EVaCommError("Cannot open " + Path + ": " + ErrnoText(errno));
  bool Exclusive = false;
  auto Fail = [&](const std::string& Reason) {
    // The exclusive mode belongs to the device, not to this descriptor: clear
    // it only if this open set it.
    if (Exclusive) ::ioctl(F, TIOCNXCL);
    ::close(F);
    throw EVaCommError("Cannot open " + Path + ": " + Reason);
  };
  // Held by another program: TIOCEXCL refuses later opens (EBUSY above) except
  // to root, so its mode is also looked at here; programs that lock the
  // device instead are found by the lock.
  int HeldExclusive = 0;
  if (::ioctl(F, TIOCGEXCL, &HeldExclusive) == 0 && HeldExclusive) Fail("device is busy");
  if (::flock(F, LOCK_EX | LOCK_NB) != 0) Fail("device is busy");
  Exclusive = ::ioctl(F, TIOCEXCL) == 0;
  if (!ApplyLineSettings(F, Line, Why)) Fail(Why);
  ::tcflush(F, TCIOFLUSH);
  SetModemLines(F, Owner->FlowControl.ControlDtr, Owner->FlowControl.ControlRts);

  const int W = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (W < 0) Fail(ErrnoText(errno));

  Fd = F;
  WakeFd = W;
  ++Generation;
  Handed = 0;
  RxBuf.clear();
  Writer = std::make_unique<TVaCommWriter>(Owner, Fd, WakeFd, Generation, Line.BitsPerSecond,
                                           Line.BitsPerChar);
  Reader = new QSocketNotifier(Fd, QSocketNotifier::Read, Owner);
  QObject::connect(Reader, &QSocketNotifier::activated, Owner, [this] { OnReadable(); });
  Active = true;
}

void TVaCommPrivate::Shut() {
  Active = false;
  ++Generation;
  Writer.reset();
  if (Reader) {
    // May run inside the notifier's own activation: delete it later.
    Reader->setEnabled(false);
    Reader->deleteLater();
    Reader = nullptr;
  }
  // Unsent output is dropped: close() would otherwise wait for a stalled line.
  ::tcflush(Fd, TCOFLUSH);
  ::ioctl(Fd, TIOCNXCL);
  ::close(Fd);
  ::close(WakeFd);
  Fd = WakeFd = -1;
  RxBuf.clear();
  Handed = 0;
}

bool TVaCommPrivate::Fill(size_t Limit) {
  if (!Scratch) Scratch = std::make_unique<char[]>(ReadChunk);
  while (RxBuf.size() < Limit) {
    const ssize_t N = ::read(Fd, Scratch.get(), ReadChunk);
    if (N > 0) {
      RxBuf.append(Scratch.get(), static_cast<size_t>(N));
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    // With O_NONBLOCK an idle line gives EAGAIN; 0 or another error means the
    // device has hung up (adapter pulled, pseudo-terminal master closed).
    return N < 0 && errno == EAGAIN;
  }
  return true;
}

void TVaCommPrivate::OnReadable() {
  if (!Active) return;
  const unsigned Gen = Generation;
  const size_t Before = RxBuf.size();
  const bool Alive = Fill(Hold());
  if (RxBuf.size() >= Hold() && Reader) Reader->setEnabled(false);
  if (RxBuf.size() > Before && Owner->OnRxChar)
    Dispatch([&] { Owner->OnRxChar(static_cast<int>(RxBuf.size())); });
  if (!Alive && Active && Gen == Generation) Dispatch([&] { Owner->Close(); });
}

void TVaCommPrivate::Drained(unsigned Gen, uint64_t Total) {
  // A write since the report means another drain (and report) is coming.
  if (!Active || Gen != Generation || Total != Handed) return;
  if (Owner->OnTxEmpty) Dispatch([&] { Owner->OnTxEmpty(); });
}

void TVaCommPrivate::Lost(unsigned Gen) {
  if (Active && Gen == Generation) Dispatch([&] { Owner->Close(); });
}

TVaComm::TVaComm(QObject* Parent) : QObject(Parent), D(std::make_unique<TVaCommPrivate>(this)) {}

TVaComm::~TVaComm() {
  // The owner is going away: close without raising OnClose into it.
  if (D->Active) D->Shut();
}

std::string TVaComm::PortItem() const {
  std::string Item = DeviceName;
  const std::string Number = std::to_string(PortNum);
  for (size_t At = Item.find("%d"); At != std::string::npos; At = Item.find("%d", At + Number.size()))
    Item.replace(At, 2, Number);
  const std::string DeviceSpace = "\\\\.\\";
  if (Item.compare(0, DeviceSpace.size(), DeviceSpace) == 0) Item.erase(0, DeviceSpace.size());
  return Item;
}

std::string TVaComm::DevicePath() const {
  const std::string Item = PortItem();
  int Number = 0;
  if (!IsComItem(Item, Number)) return Item;
  auto Exact = Ports.find(Item);
  if (Exact != Ports.end() && !Exact->second.empty()) return Exact->second;
  for (const auto& [Key, Path] : Ports)
    if (SameTextIgnoringCase(Key, Item) && !Path.empty()) return Path;
  return "/dev/ttyS" + std::to_string(Number - 1);
}

void TVaComm::Open() {
  if (D->Active) return;
  D->OpenDevice();
  if (OnOpen) OnOpen();
}

void TVaComm::Close() {
  if (!D->Active) return;
  D->Shut();
  if (OnClose) OnClose();
}

bool TVaComm::Active() const { return D->Active; }

std::string TVaComm::ReadText() {
  if (!D->Active) return {};
  // A hang-up found here is left to the read notifier, which reports it.
  D->Fill(D->RxBuf.size() + D->Hold());
  std::string Data;
  Data.swap(D->RxBuf);
  if (D->Reader && !D->Reader->isEnabled()) D->Reader->setEnabled(true);
  return Data;
}

void TVaComm::WriteText(const std::string& Data) {
  if (!D->Active || Data.empty()) return;
  D->Handed += Data.size();
  D->Writer->Append(Data);
}

int TVaComm::WriteBufFree() const {
  if (!D->Active) return 0;
  int64_t Unsent = static_cast<int64_t>(D->Handed - D->Writer->WrittenTotal());
  int Queued = 0;
  if (::ioctl(D->Fd, TIOCOUTQ, &Queued) == 0 && Queued > 0) Unsent += Queued;
  const int64_t Free = static_cast<int64_t>(Buffers.WriteSize) - Unsent;
  return static_cast<int>(std::clamp<int64_t>(Free, 0, Buffers.WriteSize > 0 ? Buffers.WriteSize : 0));
}
