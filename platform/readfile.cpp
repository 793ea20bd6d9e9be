#include "platform/readfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan {

namespace {

TFileBytes Failed(TFileBytes::TState State, int Error) {
  TFileBytes Result;
  Result.State = State;
  Result.Error = Error;
  return Result;
}

TFileBytes::TState StateFor(int Error) {
  return Error == ENOENT || Error == ENOTDIR ? TFileBytes::Missing : TFileBytes::Unreadable;
}

}  // namespace

TFileBytes ReadRegularFile(const std::string& Path) {
  // The type is looked at before opening: opening a FIFO for reading waits
  // for a writer, and opening a device can act on it.
  struct stat Info {};
  if (::stat(Path.c_str(), &Info) != 0) return Failed(StateFor(errno), errno);
  if (S_ISDIR(Info.st_mode)) return Failed(TFileBytes::Unreadable, EISDIR);
  if (!S_ISREG(Info.st_mode)) return Failed(TFileBytes::Missing, ENODEV);
  // Non-blocking, and checked again once open, for a name that was replaced
  // in between.
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (Fd < 0) return Failed(StateFor(errno), errno);
  if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    ::close(Fd);
    return Failed(TFileBytes::Missing, ENODEV);
  }
  TFileBytes Result;
  Result.State = TFileBytes::Unreadable;
  char Buffer[65536];
  for (;;) {
    const ssize_t Got = ::read(Fd, Buffer, sizeof Buffer);
    if (Got > 0) {
      Result.Bytes.append(Buffer, static_cast<size_t>(Got));
    } else if (Got == 0) {
      Result.State = TFileBytes::Read;
      break;
    } else if (errno != EINTR) {
      Result.Error = errno;
      break;
    }
  }
  ::close(Fd);
  return Result;
}

std::string ReadFileBytes(const std::string& Path, bool& Complete) {
  TFileBytes File = ReadRegularFile(Path);
  Complete = File.State == TFileBytes::Read;
  return std::move(File.Bytes);
}

}  // namespace quillan
