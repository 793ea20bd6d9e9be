#pragma once
// The activity log file: an append-only byte stream with a 128-byte write
// buffer; the buffer reaches the file whenever it fills, and the rest at
// Close. Opened for appending (created when missing, never truncated) with an
// exclusive advisory lock, so a second cooperating writer (another instance
// logging to the same file) cannot open it; readers are not hindered.

#include <string>

class TLogFile {
public:
  static constexpr size_t BufferSize = 128;

  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // False on any failure (missing folder, a folder, no permission, the lock
  // held by another writer); the file then stays closed. Relative names are
  // taken from the current directory.
  bool Open(const std::string& FileName);
  bool IsOpen() const { return Fd >= 0; }
  // Appends Record through the buffer; every full 128 bytes go to the file
  // at once. A failed write loses those bytes silently.
  void Write(const std::string& Record);
  // Writes out the buffered part and closes. Errors are ignored.
  void Close();

private:
  void WriteOut(const char* Data, size_t Length);
  int Fd = -1;
  std::string Buffer;
};
