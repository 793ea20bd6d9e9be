// The serial port component on Linux termios.
//
// One thread: the port is read, written and every event raised on the UI
// thread. The descriptor is non-blocking, so WriteText hands the device what it
// takes at once and keeps the rest, which a write notifier sends as the device
// makes room; nothing ever waits for the device, and no bytes cross threads.

#include "platform/serial.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "platform/inifile.h"
#include "platform/serialline.h"

namespace quillan {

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

// The processes with a descriptor open on the character device Device, the
// descriptor Own of this process (-1: none) left out, in the order of their
// process numbers. Processes whose descriptors cannot be looked at (another
// user's, without privileges) are not seen; they could not have opened the
// device after exclusive mode was set anyway, unless privileged.
std::vector<pid_t> DeviceHolders(dev_t Device, int Own) {
  const std::string OwnLink =
      Own >= 0 ? "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(Own) : std::string();
  std::vector<pid_t> Found;
  DIR* Processes = ::opendir("/proc");
  if (!Processes) return Found;
  while (const dirent* Process = ::readdir(Processes)) {
    if (!std::isdigit(static_cast<unsigned char>(Process->d_name[0]))) continue;
    const std::string Folder = std::string("/proc/") + Process->d_name + "/fd/";
    DIR* Descriptors = ::opendir(Folder.c_str());
    if (!Descriptors) continue;
    while (const dirent* Descriptor = ::readdir(Descriptors)) {
      if (Descriptor->d_name[0] == '.') continue;
      const std::string Link = Folder + Descriptor->d_name;
      struct stat Other;
      if (Link == OwnLink || ::stat(Link.c_str(), &Other) != 0) continue;
      if (S_ISCHR(Other.st_mode) && Other.st_rdev == Device) {
        Found.push_back(static_cast<pid_t>(std::atol(Process->d_name)));
        break;
      }
    }
    ::closedir(Descriptors);
  }
  ::closedir(Processes);
  std::sort(Found.begin(), Found.end());
  return Found;
}

// The process that holds the lock (flock) on the node Node, from
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF", the
// node's file system in hex and its inode); 0 when none is listed.
pid_t LockHolder(const struct stat& Node) {
  std::ifstream Locks("/proc/locks");
  char Where[64];
  std::snprintf(Where, sizeof Where, "%02x:%02x:%llu", major(Node.st_dev), minor(Node.st_dev),
                static_cast<unsigned long long>(Node.st_ino));
  for (std::string Line; std::getline(Locks, Line);) {
    std::istringstream Fields(Line);
    std::string Number, Kind, Advisory, Access, Device;
    long Pid = 0;
    if (!(Fields >> Number >> Kind)) continue;
    if (Kind == "->") Fields >> Kind;  // a waiter's line
    if (Kind != "FLOCK" || !(Fields >> Advisory >> Access >> Pid >> Device)) continue;
    if (Device == Where && Pid > 0) return static_cast<pid_t>(Pid);
  }
  return 0;
}

// The holders of the device Node, the one that holds it exclusively (its
// lock) first.
std::vector<pid_t> DeviceHolders(const struct stat& Node, int Own) {
  std::vector<pid_t> Holders = DeviceHolders(Node.st_rdev, Own);
  const pid_t Locker = LockHolder(Node);
  const auto At = std::find(Holders.begin(), Holders.end(), Locker);
  if (At != Holders.end()) std::rotate(Holders.begin(), At, At + 1);
  return Holders;
}

// The holders of the device open on Own, from descriptors other than Own.
std::vector<pid_t> DeviceHolders(int Own) {
  struct stat Mine;
  if (::fstat(Own, &Mine) != 0 || !S_ISCHR(Mine.st_mode)) return {};
  return DeviceHolders(Mine, Own);
}

// "device is busy", naming the holders when there are some to name, at most
// three: "device is busy (held by PID 1234, quillan; PID 1240, picocom)".
std::string BusyText(const std::vector<pid_t>& Holders) {
  constexpr size_t Named = 3;
  std::string Text = "device is busy";
  if (Holders.empty()) return Text;
  Text += " (held by ";
  for (size_t I = 0; I < std::min(Named, Holders.size()); ++I) {
    if (I > 0) Text += "; ";
    Text += "PID " + std::to_string(Holders[I]);
    std::ifstream Comm("/proc/" + std::to_string(Holders[I]) + "/comm");
    std::string Name;
    if (std::getline(Comm, Name) && !Name.empty()) Text += ", " + Name;
  }
  if (Holders.size() > Named) Text += "; and " + std::to_string(Holders.size() - Named) + " more";
  return Text + ")";
}

// The name of the node open on Fd, as the kernel gives it.
std::string NodeOf(int Fd) {
  char Node[4096];
  const std::string Link = "/proc/self/fd/" + std::to_string(Fd);
  const ssize_t Length = ::readlink(Link.c_str(), Node, sizeof Node - 1);
  return Length > 0 ? std::string(Node, static_cast<size_t>(Length)) : std::string();
}

bool SameTextIgnoringCase(const std::string& A, const std::string& B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::toupper(static_cast<unsigned char>(X)) ==
                  std::toupper(static_cast<unsigned char>(Y));
         });
}

}  // namespace

class TSerialPortPrivate {
public:
  explicit TSerialPortPrivate(TSerialPort* Port) : Owner(Port) {}
  static TSerialPortPrivate* Of(TSerialPort* Comm) { return Comm->D.get(); }

  void OpenDevice();
  // Closes the device; returns how many bytes handed to WriteText it drops.
  size_t Shut();
  void OnReadable();
  // Reads what the device holds now into RxBuf; false when the device is gone.
  bool Fill(size_t Limit);
  size_t Hold() const {
    return std::max(MinReadHold, static_cast<size_t>(std::max(Owner->Buffers.ReadSize, 0)));
  }

  // WriteText's work: the bytes taken.
  size_t Write(const char* Data, size_t Size);
  enum class TPut { All, Full, Gone };
  // Writes Data[Done..Size) while the device takes it, advancing Done: All
  // written, the output queue Full, or the device Gone.
  TPut Put(const char* Data, size_t Size, size_t& Done);
  void OnWritable();
  // Looks at the kernel's output queue once Out is empty: raises OnTxEmpty
  // when it has drained, otherwise looks again when it should have.
  void CheckDrain();
  // Closes the port from the event loop, so that a device found gone inside
  // WriteText never closes the port under its caller.
  void PostLost();
  size_t Unsent() const { return Out.size() - OutPos; }
  // Remembers that the backlog has reached the owner's mark.
  void NoteBacklog();

  TSerialPort* Owner;
  // What the last open used.
  TDeviceNames Device;
  int Fd = -1;
  // This open set exclusive mode; Close clears it.
  bool ExclusiveSet = false;
  // errno of the write that found the device gone; 0 while none has.
  int WriteFailure = 0;
  bool Active = false;
  unsigned Generation = 0;
  std::string RxBuf;
  // Set while OnRxChar runs right after a read that emptied the device.
  bool JustEmptied = false;
  std::unique_ptr<char[]> Scratch;
  QSocketNotifier* Reader = nullptr;
  // Output the device has not taken yet; Out[OutPos..] is still to be written.
  std::string Out;
  size_t OutPos = 0;
  QSocketNotifier* Writer = nullptr;
  // Bytes were written since the last OnTxEmpty.
  bool Draining = false;
  // The backlog has reached Owner->BacklogMark since OnBacklogFell last ran.
  bool AboveMark = false;
  QTimer* DrainCheck = nullptr;
  int BitsPerSecond = 9600;
  int BitsPerChar = 10;
};

void TSerialPortPrivate::OpenDevice() {
  const std::string Path = Owner->DevicePath();
  // A link in the settings is followed here, at every open: the adapter it
  // names may have come back under another node since the last one.
  Device = ResolveDevice(Path);
  // A name longer than the settings reader takes is one it refused: whatever
  // a shorter part of it names is not the device meant.
  if (Path.size() > TIniFile::MaxValueLength)
    throw ESerialError("Cannot open " + Owner->PortItem() + ": its device name is longer than " +
                       std::to_string(TIniFile::MaxValueLength) + " characters");
  TLineSettings Line;
  std::string Why;
  if (!LineSettingsFor(*Owner, Line, Why))
    throw ESerialError("Cannot open " + Owner->PortItem() + ": " + Why);

  const int F = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (F < 0) {
    const int Error = errno;
    // Looked at again: the node may have gone between the two looks.
    Device = ResolveDevice(Path);
    // The kernel refuses a device in exclusive mode to all but root.
    struct stat Node {};
    if (Error == EBUSY && ::stat(Path.c_str(), &Node) == 0 && S_ISCHR(Node.st_mode))
      throw ESerialError("Cannot open " + Path + ": " + BusyText(DeviceHolders(Node, -1)));
    throw ESerialError("Cannot open " + Path + ": " + ErrnoText(Error));
  }
  // The node actually opened, whatever the link says by now.
  const std::string Opened = NodeOf(F);
  if (!Opened.empty()) Device.Node = Opened;
  bool Exclusive = false;
  auto Fail = [&](const std::string& Reason) {
    // The exclusive mode belongs to the device, not to this descriptor: clear
    // it only if this open set it.
    if (Exclusive) ::ioctl(F, TIOCNXCL);
    ::close(F);
    throw ESerialError("Cannot open " + Path + ": " + Reason);
  };
  // Busy when another program holds the device: through a lock (flock), or
  // through exclusive mode, which makes the kernel refuse every later open
  // (EBUSY above) except to root. Root is let in, so the mode is looked at
  // here; it counts only while another descriptor is open on the device,
  // because nothing else tells a live holder from one that has ended: on a
  // pseudo-terminal the mode stays as long as the master side is open, also
  // after the process that set it was killed. Such a mode is cleared.
  // The holder is named from the same look at /proc.
  int HeldExclusive = 0;
  if (::ioctl(F, TIOCGEXCL, &HeldExclusive) == 0 && HeldExclusive) {
    if (const std::vector<pid_t> Holders = DeviceHolders(F); !Holders.empty()) Fail(BusyText(Holders));
    ::ioctl(F, TIOCNXCL);
  }
  if (::flock(F, LOCK_EX | LOCK_NB) != 0) Fail(BusyText(DeviceHolders(F)));
  // Exclusive mode keeps other programs out while the port is open. A real
  // device loses it with its last close, however this process ends; a
  // pseudo-terminal would keep it after a kill and shut out the next start
  // of this program (when not root), so there the lock alone guards it.
  if (!IsPseudoTerminal(F)) Exclusive = ::ioctl(F, TIOCEXCL) == 0;
  if (!ApplyLineSettings(F, Line, Why)) Fail(Why);
  ::tcflush(F, TCIOFLUSH);
  // Before the port counts as open, so no byte is written ahead of the levels.
  if (!SetModemLines(F, Line.ModemLines, Why)) Fail(Why);

  Fd = F;
  ExclusiveSet = Exclusive;
  WriteFailure = 0;
  ++Generation;
  RxBuf.clear();
  Out.clear();
  OutPos = 0;
  Draining = false;
  AboveMark = false;
  BitsPerSecond = Line.BitsPerSecond > 0 ? Line.BitsPerSecond : 9600;
  BitsPerChar = Line.BitsPerChar;
  Reader = new QSocketNotifier(Fd, QSocketNotifier::Read, Owner);
  QObject::connect(Reader, &QSocketNotifier::activated, Owner, [this] { OnReadable(); });
  Writer = new QSocketNotifier(Fd, QSocketNotifier::Write, Owner);
  Writer->setEnabled(false);
  QObject::connect(Writer, &QSocketNotifier::activated, Owner, [this] { OnWritable(); });
  if (!DrainCheck) {
    DrainCheck = new QTimer(Owner);
    DrainCheck->setSingleShot(true);
    QObject::connect(DrainCheck, &QTimer::timeout, Owner, [this] { CheckDrain(); });
  }
  Active = true;
}

size_t TSerialPortPrivate::Shut() {
  // What never reached the line: the bytes kept here and the kernel's queue.
  size_t Lost = Unsent();
  int Queued = 0;
  if (Draining && ::ioctl(Fd, TIOCOUTQ, &Queued) == 0 && Queued > 0) Lost += static_cast<size_t>(Queued);
  Active = false;
  ++Generation;
  for (QSocketNotifier** Notifier : {&Reader, &Writer}) {
    // May run inside the notifier's own activation: delete it later.
    (*Notifier)->setEnabled(false);
    (*Notifier)->deleteLater();
    *Notifier = nullptr;
  }
  DrainCheck->stop();
  // Unsent output is dropped: close() would otherwise wait for a stalled line.
  ::tcflush(Fd, TCOFLUSH);
  if (ExclusiveSet) ::ioctl(Fd, TIOCNXCL);
  ExclusiveSet = false;
  ::close(Fd);
  Fd = -1;
  RxBuf.clear();
  Out.clear();
  OutPos = 0;
  Draining = false;
  AboveMark = false;
  return Lost;
}

bool TSerialPortPrivate::Fill(size_t Limit) {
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

void TSerialPortPrivate::OnReadable() {
  if (!Active) return;
  const unsigned Gen = Generation;
  const size_t Before = RxBuf.size();
  const bool Alive = Fill(Hold());
  if (RxBuf.size() >= Hold() && Reader) Reader->setEnabled(false);
  if (RxBuf.size() > Before && Owner->OnRxChar) {
    // The device was read until it had nothing more: a ReadText from the
    // handler need not ask it again.
    JustEmptied = Alive && RxBuf.size() < Hold();
    Dispatch([&] { Owner->OnRxChar(static_cast<int>(RxBuf.size())); });
    JustEmptied = false;
  }
  if (!Alive && Active && Gen == Generation) Dispatch([&] { Owner->Close(); });
}

TSerialPortPrivate::TPut TSerialPortPrivate::Put(const char* Data, size_t Size, size_t& Done) {
  while (Done < Size) {
    const ssize_t N = ::write(Fd, Data + Done, Size - Done);
    if (N > 0) {
      Done += static_cast<size_t>(N);
      Draining = true;
      // A short write means the output queue is full; trying again now would
      // only fail. The write notifier says when there is room.
      if (Done < Size) return TPut::Full;
    } else if (N < 0 && errno == EINTR) {
      continue;
    } else if (N < 0 && errno == EAGAIN) {
      return TPut::Full;
    } else {
      WriteFailure = N < 0 ? errno : EIO;
      return TPut::Gone;
    }
  }
  return TPut::All;
}

size_t TSerialPortPrivate::Write(const char* Data, size_t Size) {
  // Found gone: nothing more is taken until the port has closed.
  if (WriteFailure != 0) return 0;
  if (Unsent() == 0) {
    // Nothing waits ahead of these bytes: the device takes what it can now,
    // without a copy; only the rest is kept.
    size_t Done = 0;
    switch (Put(Data, Size, Done)) {
      case TPut::All:
        // OnTxEmpty is never raised from inside WriteText.
        if (!DrainCheck->isActive()) DrainCheck->start(0);
        return Size;
      case TPut::Full:
        Out.assign(Data + Done, Size - Done);
        OutPos = 0;
        Writer->setEnabled(true);
        NoteBacklog();
        return Size;
      case TPut::Gone:
        // The rest met a device that is gone: not taken, so that the caller
        // counts it as it counts bytes that find the port closed.
        PostLost();
        return Done;
    }
  }
  // Written bytes at the front are dropped once they are the larger part, so
  // the buffer's copying stays in proportion to what passes through it.
  if (OutPos > Out.size() / 2) {
    Out.erase(0, OutPos);
    OutPos = 0;
  }
  Out.append(Data, Size);
  NoteBacklog();
  return Size;
}

void TSerialPortPrivate::OnWritable() {
  if (!Active) return;
  if (Put(Out.data(), Out.size(), OutPos) == TPut::Gone) return Dispatch([&] { Owner->Close(); });
  if (AboveMark && Unsent() < Owner->BacklogMark) {
    AboveMark = false;
    const unsigned Gen = Generation;
    if (Owner->OnBacklogFell) Dispatch([&] { Owner->OnBacklogFell(); });
    // The handler may have closed the port, or written more.
    if (!Active || Gen != Generation) return;
  }
  if (Unsent() > 0) return;
  Out.clear();
  OutPos = 0;
  Writer->setEnabled(false);
  CheckDrain();
}

void TSerialPortPrivate::NoteBacklog() {
  if (Owner->BacklogMark > 0 && Unsent() >= Owner->BacklogMark) AboveMark = true;
}

void TSerialPortPrivate::CheckDrain() {
  if (!Active || !Draining || Unsent() > 0) return;
  // The kernel's output queue is looked at only now, while it drains, never
  // while the port is idle.
  int Queued = 0;
  if (::ioctl(Fd, TIOCOUTQ, &Queued) == 0 && Queued > 0) {
    const long Ms = 1 + static_cast<long>(Queued) * BitsPerChar * 1000 / BitsPerSecond;
    DrainCheck->start(static_cast<int>(std::min<long>(Ms, MaxDrainPollMs)));
    return;
  }
  Draining = false;
  if (Owner->OnTxEmpty) Dispatch([&] { Owner->OnTxEmpty(); });
}

void TSerialPortPrivate::PostLost() {
  Writer->setEnabled(false);
  TSerialPort* O = Owner;
  const unsigned Gen = Generation;
  QMetaObject::invokeMethod(
      O,
      [O, Gen] {
        TSerialPortPrivate* D = Of(O);
        if (D->Active && Gen == D->Generation) Dispatch([O] { O->Close(); });
      },
      Qt::QueuedConnection);
}

TSerialPort::TSerialPort(QObject* Parent) : QObject(Parent), D(std::make_unique<TSerialPortPrivate>(this)) {}

TSerialPort::~TSerialPort() {
  // The owner is going away: close without raising OnClose into it.
  if (D->Active) D->Shut();
}

std::string TSerialPort::PortItem() const {
  std::string Item = DeviceName;
  const std::string Number = std::to_string(PortNum);
  for (size_t At = Item.find("%d"); At != std::string::npos; At = Item.find("%d", At + Number.size()))
    Item.replace(At, 2, Number);
  const std::string DeviceSpace = "\\\\.\\";
  if (Item.compare(0, DeviceSpace.size(), DeviceSpace) == 0) Item.erase(0, DeviceSpace.size());
  return Item;
}

std::string TSerialPort::DevicePath() const { return ItemDevicePath(PortItem(), Ports); }

std::string ItemDevicePath(const std::string& Item, const std::map<std::string, std::string>& Ports) {
  int Number = 0;
  if (!IsComItem(Item, Number)) return Item;
  auto Exact = Ports.find(Item);
  if (Exact != Ports.end() && !Exact->second.empty()) return Exact->second;
  for (const auto& [Key, Path] : Ports)
    if (SameTextIgnoringCase(Key, Item) && !Path.empty()) return Path;
  return "/dev/ttyS" + std::to_string(Number - 1);
}

const TDeviceNames& TSerialPort::LastDevice() const { return D->Device; }

void TSerialPort::Open() {
  if (D->Active) return;
  D->OpenDevice();
  if (OnOpen) OnOpen();
}

void TSerialPort::Close() {
  if (!D->Active) return;
  const int Failure = D->WriteFailure;
  const size_t Lost = D->Shut();
  if (Lost > 0 && OnWriteLost) OnWriteLost(Lost, Failure ? ErrnoText(Failure) : "Port closed");
  if (OnClose) OnClose();
}

bool TSerialPort::Active() const { return D->Active; }

std::string TSerialPort::ReadText() {
  if (!D->Active) return {};
  // A hang-up found here is left to the read notifier, which reports it.
  if (!D->JustEmptied) D->Fill(D->RxBuf.size() + D->Hold());
  D->JustEmptied = false;
  std::string Data;
  Data.swap(D->RxBuf);
  if (D->Reader && !D->Reader->isEnabled()) D->Reader->setEnabled(true);
  return Data;
}

size_t TSerialPort::WriteText(const std::string& Data) {
  if (!D->Active || Data.empty()) return 0;
  return D->Write(Data.data(), Data.size());
}

bool TSerialPort::ApplyLine(std::string& Why) {
  TLineSettings Line;
  if (!LineSettingsFor(*this, Line, Why)) return false;
  if (!D->Active) return true;
  if (!ChangeLineSettings(D->Fd, Line, Why)) return false;
  D->BitsPerSecond = Line.BitsPerSecond > 0 ? Line.BitsPerSecond : 9600;
  D->BitsPerChar = Line.BitsPerChar;
  return true;
}

bool TSerialPort::SetBreak(bool On, std::string& Why) {
  if (!D->Active) {
    Why = "the port is closed";
    return false;
  }
  return quillan::SetBreak(D->Fd, On, Why);
}

bool TSerialPort::SetDtr(bool On, std::string& Why) {
  if (!D->Active) {
    Why = "the port is closed";
    return false;
  }
  return quillan::SetModemLine(D->Fd, TIOCM_DTR, On, Why);
}

bool TSerialPort::SetRts(bool On, std::string& Why) {
  if (!D->Active) {
    Why = "the port is closed";
    return false;
  }
  return quillan::SetModemLine(D->Fd, TIOCM_RTS, On, Why);
}

std::optional<TModemStatus> TSerialPort::ModemStatus() const {
  int Lines = 0;
  if (!D->Active || !ReadModemStatus(D->Fd, Lines)) return std::nullopt;
  return TModemStatus{(Lines & TIOCM_CTS) != 0, (Lines & TIOCM_DSR) != 0, (Lines & TIOCM_RI) != 0,
                      (Lines & TIOCM_CD) != 0};
}

size_t TSerialPort::Backlog() const { return D->Active ? D->Unsent() : 0; }

int TSerialPort::WriteBufFree() const {
  if (!D->Active || D->WriteFailure != 0) return 0;
  int64_t Unsent = static_cast<int64_t>(D->Unsent());
  // Nothing written since the output was last seen drained: the kernel's
  // queue is empty and need not be asked.
  int Queued = 0;
  if (D->Draining && ::ioctl(D->Fd, TIOCOUTQ, &Queued) == 0 && Queued > 0) Unsent += Queued;
  const int64_t Free = static_cast<int64_t>(Buffers.WriteSize) - Unsent;
  return static_cast<int>(std::clamp<int64_t>(Free, 0, Buffers.WriteSize > 0 ? Buffers.WriteSize : 0));
}

}  // namespace quillan
