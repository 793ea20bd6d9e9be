#pragma once
// A file that one writer appends to: opened for appending (created when
// missing, never truncated) and held with an exclusive advisory lock, so a
// second cooperating writer cannot open it while readers are not hindered.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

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

private:
  int Fd = -1;
};
