#include "platform/appendfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

TAppendFile::~TAppendFile() { Close(); }

bool TAppendFile::Open(const std::string& Path) {
  if (IsOpen() || Path.empty() || Path.find('\0') != std::string::npos) return false;
  // Non-blocking: opening or writing a FIFO must never stall the UI thread;
  // on a regular file the flag changes nothing.
  const int Handle = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (Handle < 0) return false;
  // Records of two processes would otherwise interleave mid-record.
  if (::flock(Handle, LOCK_EX | LOCK_NB) != 0) {
    ::close(Handle);
    return false;
  }
  Fd = Handle;
  return true;
}

bool TAppendFile::Write(const char* Data, size_t Length) {
  if (!IsOpen()) return false;
  while (Length > 0) {
    const ssize_t Done = ::write(Fd, Data, Length);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) return false;
    Data += Done;
    Length -= static_cast<size_t>(Done);
  }
  return true;
}

bool TAppendFile::Write(std::initializer_list<std::string_view> Parts) {
  if (!IsOpen() || Parts.size() > 16) return false;
  iovec Vector[16];
  int Count = 0;
  for (std::string_view Part : Parts)
    if (!Part.empty()) Vector[Count++] = {const_cast<char*>(Part.data()), Part.size()};
  iovec* Next = Vector;
  while (Count > 0) {
    ssize_t Done = ::writev(Fd, Next, Count);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) return false;
    // Skip what was written: whole parts, then the front of a part.
    while (Count > 0 && static_cast<size_t>(Done) >= Next->iov_len) {
      Done -= static_cast<ssize_t>(Next->iov_len);
      ++Next;
      --Count;
    }
    if (Count > 0) {
      Next->iov_base = static_cast<char*>(Next->iov_base) + Done;
      Next->iov_len -= static_cast<size_t>(Done);
    }
  }
  return true;
}

void TAppendFile::Close() {
  if (!IsOpen()) return;
  ::close(Fd);
  Fd = -1;
}
