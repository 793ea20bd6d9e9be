#include "platform/readfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::string ReadFileBytes(const std::string& Path, bool& Complete) {
  Complete = false;
  std::string Bytes;
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return Bytes;
  char Buffer[65536];
  for (;;) {
    const ssize_t Got = ::read(Fd, Buffer, sizeof Buffer);
    if (Got > 0) {
      Bytes.append(Buffer, static_cast<size_t>(Got));
    } else if (Got == 0) {
      Complete = true;
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(Fd);
  return Bytes;
}
