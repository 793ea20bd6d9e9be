#include "platform/appendfile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/journal.h"

namespace quillan {

namespace {

std::string ByteCount(uint64_t Count) { return std::to_string(Count) + (Count == 1 ? " byte was" : " bytes were"); }

}  // namespace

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
  FPath = Path;
  Failing = false;
  Lost = 0;
  return true;
}

bool TAppendFile::WriteFailed(int Error, uint64_t Count) {
  Lost += Count;
  if (!Failing) {
    Failing = true;
    ReportLine(TPriority::Warning, "Cannot write to " + FPath + ": " +
                                       (Error ? std::strerror(Error) : "the file takes no bytes") +
                                       "; what is written to it is lost until writing works again");
  }
  return false;
}

void TAppendFile::WriteWorked() {
  if (!Failing) return;
  ReportLine(TPriority::Warning, "Writing to " + FPath + " works again; " + ByteCount(Lost) + " lost");
  Failing = false;
  Lost = 0;
}

bool TAppendFile::Write(const char* Data, size_t Length) {
  if (!IsOpen()) return false;
  while (Length > 0) {
    const ssize_t Done = ::write(Fd, Data, Length);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) return WriteFailed(Done < 0 ? errno : 0, Length);
    WriteWorked();
    Data += Done;
    Length -= static_cast<size_t>(Done);
  }
  return true;
}

bool TAppendFile::Write(std::span<const std::string_view> Parts) {
  if (!IsOpen()) return false;
  // The kernel takes at most IOV_MAX parts per call.
  static constexpr int MaxParts = IOV_MAX < 1024 ? IOV_MAX : 1024;
  iovec Vector[MaxParts];
  size_t Next = 0;  // the first part not yet written in full
  size_t Sent = 0;  // how much of Parts[Next] is written
  for (;;) {
    int Count = 0;
    for (size_t I = Next; I < Parts.size() && Count < MaxParts; ++I) {
      const std::string_view Part = I == Next ? Parts[I].substr(Sent) : Parts[I];
      if (!Part.empty()) Vector[Count++] = {const_cast<char*>(Part.data()), Part.size()};
    }
    if (Count == 0) return true;
    const ssize_t Done = ::writev(Fd, Vector, Count);
    if (Done < 0 && errno == EINTR) continue;
    if (Done <= 0) {
      const int Error = Done < 0 ? errno : 0;
      uint64_t Left = Parts[Next].size() - Sent;
      for (size_t I = Next + 1; I < Parts.size(); ++I) Left += Parts[I].size();
      return WriteFailed(Error, Left);
    }
    WriteWorked();
    // Skip what was written: whole parts, then the front of a part.
    for (size_t Left = static_cast<size_t>(Done); Left > 0;) {
      const size_t Rest = Parts[Next].size() - Sent;
      if (Left < Rest) {
        Sent += Left;
        break;
      }
      Left -= Rest;
      ++Next;
      Sent = 0;
    }
  }
}

void TAppendFile::Close() {
  if (!IsOpen()) return;
  ::close(Fd);
  Fd = -1;
  if (Failing)
    ReportLine(TPriority::Warning, "Closed " + FPath + " while writing to it failed; " + ByteCount(Lost) + " lost");
  Failing = false;
  Lost = 0;
}

}  // namespace quillan
