#include "log/logfile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

TLogFile::~TLogFile() { Close(); }

bool TLogFile::Open(const std::string& FileName) {
  if (IsOpen() || FileName.empty() || FileName.find('\0') != std::string::npos) return false;
  // Non-blocking: opening or writing a FIFO must never stall the UI thread;
  // on a regular file the flag changes nothing.
  const int Handle = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (Handle < 0) return false;
  // Another writer holding the lock is refused like a sharing violation:
  // records of two processes would otherwise interleave mid-record.
  if (::flock(Handle, LOCK_EX | LOCK_NB) != 0) {
    ::close(Handle);
    return false;
  }
  Fd = Handle;
  Buffer.clear();
  Buffer.reserve(BufferSize);
  return true;
}

void TLogFile::Write(const std::string& Record) {
  if (!IsOpen()) return;
  size_t Used = 0;
  // Top up the pending block first, so blocks keep their 128-byte boundaries.
  if (!Buffer.empty()) {
    Used = std::min(BufferSize - Buffer.size(), Record.size());
    Buffer.append(Record, 0, Used);
    if (Buffer.size() < BufferSize) return;
    WriteOut(Buffer.data(), Buffer.size());
    Buffer.clear();
  }
  const size_t Whole = (Record.size() - Used) / BufferSize * BufferSize;
  if (Whole > 0) WriteOut(Record.data() + Used, Whole);
  Buffer.append(Record, Used + Whole, std::string::npos);
}

void TLogFile::Close() {
  if (!IsOpen()) return;
  if (!Buffer.empty()) WriteOut(Buffer.data(), Buffer.size());
  Buffer.clear();
  ::close(Fd);  // also releases the lock
  Fd = -1;
}

void TLogFile::WriteOut(const char* Data, size_t Length) {
  while (Length > 0) {
    const ssize_t Done = ::write(Fd, Data, Length);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) return;  // the rest of these bytes is lost
    Data += Done;
    Length -= static_cast<size_t>(Done);
  }
}
