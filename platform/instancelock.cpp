#include "platform/instancelock.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan {

namespace {

// The number at the start of the file open on Fd; 0 when there is none.
pid_t ReadHolderPid(int Fd) {
  char Text[24] = {};
  const ssize_t Got = ::pread(Fd, Text, sizeof Text - 1, 0);
  if (Got <= 0) return 0;
  long long Value = 0;
  for (ssize_t I = 0; I < Got && std::isdigit(static_cast<unsigned char>(Text[I])) && Value < 1000000000; ++I)
    Value = Value * 10 + (Text[I] - '0');
  return static_cast<pid_t>(Value);
}

// Writes this process's number over the file's contents: first the new text,
// then the file cut to its length, so a reader never finds it empty meanwhile
// (a longer old number leaves a tail after the line end until the cut).
void WriteHolderPid(int Fd) {
  const std::string Text = std::to_string(::getpid()) + "\n";
  if (::pwrite(Fd, Text.data(), Text.size(), 0) != static_cast<ssize_t>(Text.size())) return;
  [[maybe_unused]] const int Cut = ::ftruncate(Fd, static_cast<off_t>(Text.size()));
}

// The command name the system shows for Pid ("quillan"); empty when the
// process has gone.
std::string CommandName(pid_t Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/comm");
  std::string Name;
  std::getline(In, Name);
  return Name;
}

}  // namespace

std::string InstanceLockName(const std::string& Dir) {
  if (Dir.empty() || Dir.back() == '/') return Dir + ".quillan.lock";
  return Dir + "/.quillan.lock";
}

// The file is opened without following a symbolic link and must be a regular
// file: someone able to write the folder must not make this process lock, or
// write its number into, another file. The number is written only into a
// file of this user with one name, so a hard link cannot make it overwrite a
// file either. The descriptor is close-on-exec so that a program started from
// this one (a document viewer) does not keep the lock alive; O_NONBLOCK keeps
// a FIFO planted under the name from stalling the start.
TInstanceLock::TInstanceLock(const std::string& Path) {
  // Without a lock the process counts as the first instance.
  FTaken = true;
  const int Fd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (Fd < 0) return;
  struct stat Info {};
  if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    ::close(Fd);
    return;
  }
  if (::flock(Fd, LOCK_EX | LOCK_NB) == 0) {
    Handle = Fd;
    if (Info.st_uid == ::geteuid() && Info.st_nlink == 1) {
      // A file another tool made readable to others would let any user who
      // can read it hold the lock next time.
      if (Info.st_mode & 077) ::fchmod(Fd, 0600);
      WriteHolderPid(Fd);
    }
    return;
  }
  if (errno == EWOULDBLOCK) {
    FTaken = false;
    FHolderPid = ReadHolderPid(Fd);
    if (FHolderPid > 0) HolderName = CommandName(FHolderPid);
  }
  ::close(Fd);
}

TInstanceLock::~TInstanceLock() {
  if (Handle >= 0) ::close(Handle);
}

std::string TInstanceLock::HolderDescription() const {
  if (FTaken) return {};
  std::string Who;
  if (FHolderPid > 0) {
    Who = " (PID " + std::to_string(FHolderPid);
    if (!HolderName.empty()) Who += ", " + HolderName;
    Who += ")";
  }
  return "another instance" + Who + " already runs for this folder";
}

pid_t RecordedLockHolder(const std::string& Path) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (Fd < 0) return 0;
  const pid_t Pid = ReadHolderPid(Fd);
  ::close(Fd);
  return Pid;
}

}  // namespace quillan
