/*
 * Owns the pseudo-terminal pair that stands for the remote line. Open creates the master in packet
 * mode, opens the device end itself and makes it raw with EXTPROC; both descriptors then live
 * until the object is destroyed. Read splits each read of the master into a data or a status
 * packet by its leading byte. Line and PutOnLine take the device's termios2, turn it into
 * TTermFlags and pass it through the linestate functions, and PutOnLine and KeepExtproc keep
 * EXTPROC on. The link helpers make LINK around DeviceName and remove it afterwards.
 */
#include "tty/ptydevice.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <asm/termbits.h>

namespace quillan {

namespace {

std::string Errno(int Error) { return std::strerror(Error); }

bool GetTerm(int Fd, termios2& T) { return ::ioctl(Fd, TCGETS2, &T) == 0; }
bool SetTerm(int Fd, const termios2& T) { return ::ioctl(Fd, TCSETS2, &T) == 0; }

std::string ReadLinkText(const std::string& Path) {
  char Buffer[PATH_MAX];
  const ssize_t Length = ::readlink(Path.c_str(), Buffer, sizeof Buffer - 1);
  return Length < 0 ? std::string() : std::string(Buffer, static_cast<size_t>(Length));
}

}  // namespace

std::unique_ptr<TPtyDevice> TPtyDevice::Open(std::string& Why) {
  // Non-blocking, because the session's poll loop reads and writes it only when poll reports it
  // ready.
  const int Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (Master < 0) {
    Why = "cannot open a pseudo-terminal: " + Errno(errno);
    return nullptr;
  }
  char Name[64];
  if (::grantpt(Master) != 0 || ::unlockpt(Master) != 0 || ::ptsname_r(Master, Name, sizeof Name) != 0) {
    Why = "cannot set up the pseudo-terminal: " + Errno(errno);
    ::close(Master);
    return nullptr;
  }
  const int Device = ::open(Name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  int On = 1;
  termios2 T;
  // TIOCPKT puts the master in packet mode: every read then starts with one status byte, which is
  // TIOCPKT_DATA for plain bytes.
  if (Device < 0 || ::ioctl(Master, TIOCPKT, &On) != 0 || !GetTerm(Device, T)) {
    Why = std::string("cannot set up the pseudo-terminal ") + Name + ": " + Errno(errno);
    if (Device >= 0) ::close(Device);
    ::close(Master);
    return nullptr;
  }
  // A serial line starts raw, as a driver's does not: no echo, no line
  // editing, no translation; EXTPROC so that changes come as packets.
  T.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  T.c_oflag &= ~tcflag_t(OPOST);
  T.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  T.c_lflag |= EXTPROC;
  // VMIN 1 and VTIME 0: a read on the device returns as soon as one byte is there, with no timer.
  T.c_cc[VMIN] = 1;
  T.c_cc[VTIME] = 0;
  if (!SetTerm(Device, T)) {
    Why = std::string("cannot set up the pseudo-terminal ") + Name + ": " + Errno(errno);
    ::close(Device);
    ::close(Master);
    return nullptr;
  }
  std::unique_ptr<TPtyDevice> Pty(new TPtyDevice(Master, Device, Name));
  // The packet of our own setting is of no interest.
  TPtyPacket Ignored;
  while (Pty->Read(Ignored) && Ignored.Kind == TPtyPacket::Status) Ignored = {};
  return Pty;
}

TPtyDevice::~TPtyDevice() {
  ::close(FDevice);
  ::close(FMaster);
}

bool TPtyDevice::Read(TPtyPacket& Packet) {
  Packet = TPtyPacket{};
  // Room for one status byte plus up to 64 KiB of data in a single read.
  char Buffer[64 * 1024 + 1];
  const ssize_t Count = ::read(FMaster, Buffer, sizeof Buffer);
  // EAGAIN and EINTR are not failures: the packet stays Nothing, as it does after a read of zero
  // bytes.
  if (Count < 0) return errno == EAGAIN || errno == EINTR;
  if (Count == 0) return true;
  const unsigned char Head = static_cast<unsigned char>(Buffer[0]);
  if (Head == TIOCPKT_DATA) {
    Packet.Kind = TPtyPacket::Data;
    Packet.Bytes.assign(Buffer + 1, static_cast<size_t>(Count - 1));
    return true;
  }
  Packet.Kind = TPtyPacket::Status;
  // The status byte can carry several bits at once, so a settings change and a flush can arrive in
  // the same packet.
  Packet.SettingsChanged = Head & TIOCPKT_IOCTL;
  Packet.FlushedInput = Head & TIOCPKT_FLUSHREAD;
  Packet.FlushedOutput = Head & TIOCPKT_FLUSHWRITE;
  return true;
}

long TPtyDevice::Write(const char* Data, size_t Length) { return ::write(FMaster, Data, Length); }

TLineState TPtyDevice::Line() const {
  termios2 T{};
  // If the settings cannot be read, the default state is returned: rate 0, one stop bit, no flow
  // control.
  if (!GetTerm(FDevice, T)) return TLineState{};
  return LineStateOf(TTermFlags{T.c_cflag, T.c_iflag, T.c_ospeed, T.c_ispeed});
}

void TPtyDevice::PutOnLine(const TLineState& State, unsigned Fields) {
  termios2 T{};
  if (!GetTerm(FDevice, T)) return;
  const TTermFlags Flags = WithLineState(TTermFlags{T.c_cflag, T.c_iflag, T.c_ospeed, T.c_ispeed}, State, Fields);
  T.c_cflag = Flags.ControlFlags;
  T.c_iflag = Flags.InputFlags;
  T.c_ospeed = Flags.OutputSpeed;
  T.c_ispeed = Flags.InputSpeed;
  // A state written here must not clear EXTPROC, or the program's next change would go unseen.
  T.c_lflag |= EXTPROC;
  (void)SetTerm(FDevice, T);
}

void TPtyDevice::KeepExtproc() {
  termios2 T{};
  // Nothing is written when EXTPROC is still on.
  if (!GetTerm(FDevice, T) || (T.c_lflag & EXTPROC)) return;
  T.c_lflag |= EXTPROC;
  (void)SetTerm(FDevice, T);
}

bool TPtyDevice::SetAccess(unsigned Mode, const std::string& Group, std::string& Why) {
  if (!Group.empty()) {
    errno = 0;
    const struct group* Entry = ::getgrnam(Group.c_str());
    if (!Entry) {
      Why = "no group \"" + Group + "\"";
      return false;
    }
    // An owner of -1 leaves the owner unchanged, so only the group changes.
    if (::fchown(FDevice, static_cast<uid_t>(-1), Entry->gr_gid) != 0) {
      Why = "cannot give " + FDeviceName + " to group " + Group + ": " + Errno(errno);
      return false;
    }
  }
  // ~0u is the caller's "no mode given"; any value from 0 to 0777 is applied.
  if (Mode != ~0u && ::fchmod(FDevice, Mode) != 0) {
    Why = "cannot set the mode of " + FDeviceName + ": " + Errno(errno);
    return false;
  }
  return true;
}

bool MakeDeviceLink(const std::string& Link, const std::string& Target, std::string& Why) {
  struct stat Info;
  if (::lstat(Link.c_str(), &Info) == 0) {
    if (!S_ISLNK(Info.st_mode)) {
      Why = Link + " exists and is not a symbolic link; it is left as it is";
      return false;
    }
    const std::string Old = ReadLinkText(Link);
    struct stat Node;
    // stat follows the link, unlike the lstat above, so ENOENT means the node it names is gone.
    const bool Gone = ::stat(Link.c_str(), &Node) != 0 && errno == ENOENT;
    // A prefix test: rfind from position 0 matches only at the start, so /dev/pts/7 counts as a
    // terminal and /dev/ttyUSB0 does not.
    const bool Terminal = Old.rfind("/dev/pts/", 0) == 0;
    if (!Terminal || !Gone) {
      Why = Link + " exists and points to " + Old + (Terminal ? ", a terminal in use" : "") + "; it is left as it is";
      return false;
    }
    // A stale link of ours: its terminal ended without removing it.
    if (::unlink(Link.c_str()) != 0 && errno != ENOENT) {
      Why = "cannot replace the stale link " + Link + ": " + Errno(errno);
      return false;
    }
  }
  if (::symlink(Target.c_str(), Link.c_str()) != 0) {
    const int Error = errno;
    Why = "cannot make the link " + Link + ": " + Errno(Error);
    if (Error == ENOENT) Why += " (its folder does not exist)";
    // EEXIST: something took Link between the lstat and the symlink call.
    if (Error == EEXIST) Why = Link + " appeared meanwhile; it is left as it is";
    return false;
  }
  return true;
}

void RemoveDeviceLink(const std::string& Link, const std::string& Target) {
  // A Link replaced meanwhile reads as different text and is left alone; a missing one reads as
  // empty.
  if (ReadLinkText(Link) == Target) ::unlink(Link.c_str());
}

}  // namespace quillan
