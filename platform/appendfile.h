#pragma once
// A file that one writer appends to: opened for appending (created when
// missing, never truncated) and held with an exclusive advisory lock, so a
// second cooperating writer cannot open it while readers are not hindered.
//
// A write that fails (a full disk, /dev/full, a file size limit, an I/O error,
// a FIFO whose reader has gone) loses its bytes and changes nothing else; the
// file stays open and later writes are tried. So that the loss is not silent,
// the first failure after writes worked writes one line on standard error
// (platform/journal.h, as a warning) naming the file and the system's reason,
// and the first write that works after failures writes one line saying how
// many bytes were lost in between; a file closed while its writes still fail
// says so at Close, with the same count. Nothing is written for the failures
// in between.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillan {

class TAppendFile {
public:
  TAppendFile() = default;
  ~TAppendFile();
  TAppendFile(const TAppendFile&) = delete;
  TAppendFile& operator=(const TAppendFile&) = delete;

  // False on any failure: a missing folder, a folder, no permission, a name
  // holding a zero byte, or the lock held by another writer. Relative names
  // follow the current directory; callers resolve them first.
  bool Open(const std::string& Path);
  bool IsOpen() const { return Fd >= 0; }
  // Writes all of Data, retrying after interruptions. False when some of it
  // could not be written (it is then lost).
  bool Write(const char* Data, size_t Length);
  // Writes the parts one after the other, without joining them first, in as
  // few system calls as the kernel allows (up to its limit of parts per call),
  // continuing after partial writes. False as for Write.
  bool Write(std::span<const std::string_view> Parts);
  // Closes the file, which also releases the lock.
  void Close();

  // Bytes lost since writes began to fail; 0 while they work.
  uint64_t LostBytes() const { return Lost; }

private:
  // Notes a failed write (Error is errno, or 0 when the file took no bytes
  // without an error) that lost Count bytes; returns false.
  bool WriteFailed(int Error, uint64_t Count);
  // Notes a write that took bytes.
  void WriteWorked();

  int Fd = -1;
  std::string FPath;
  bool Failing = false;
  uint64_t Lost = 0;
};

}  // namespace quillan
