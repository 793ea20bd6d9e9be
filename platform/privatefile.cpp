#include "platform/privatefile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool WriteNewFile(const std::string& Path, const std::string& Bytes, mode_t Mode, std::string& Why) {
  // O_EXCL with O_CREAT also fails on a symbolic link, so nothing is written
  // through one to wherever it points.
  const int Handle = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, Mode);
  if (Handle < 0) {
    Why = errno == EEXIST ? Path + " exists already: not overwritten" : Path + ": " + std::strerror(errno);
    return false;
  }
  size_t Done = 0;
  int Error = 0;
  while (Done < Bytes.size()) {
    const ssize_t Count = ::write(Handle, Bytes.data() + Done, Bytes.size() - Done);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) {
      Error = Count < 0 ? errno : EIO;
      break;
    }
    Done += static_cast<size_t>(Count);
  }
  if (Error == 0 && ::fsync(Handle) != 0) Error = errno;
  if (::close(Handle) != 0 && Error == 0) Error = errno;
  if (Error != 0) {
    ::unlink(Path.c_str());
    Why = Path + ": " + std::strerror(Error);
    return false;
  }
  return true;
}

bool FilePermissions(const std::string& Path, mode_t& Mode, std::string& Why) {
  struct stat Info {};
  if (::stat(Path.c_str(), &Info) != 0) {
    Why = Path + ": " + std::strerror(errno);
    return false;
  }
  Mode = Info.st_mode & 07777;
  return true;
}

bool NameTaken(const std::string& Path) {
  struct stat Info {};
  return ::lstat(Path.c_str(), &Info) == 0 || errno != ENOENT;
}
