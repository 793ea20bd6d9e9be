#pragma once
// The activity log file: an append-only byte stream with a 128-byte write
// buffer; the buffer reaches the file whenever it fills, and the rest at
// Close. Opened for appending (created when missing, never truncated) with an
// advisory lock against other writers.

#include <string>

class TLogFile {
public:
  static constexpr size_t BufferSize = 128;

  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // False on any failure; the file then stays closed.
  bool Open(const std::string& FileName);
  bool IsOpen() const { return Fd >= 0; }
  // Appends Record through the buffer. A failed write loses the record silently.
  void Write(const std::string& Record);
  // Writes out the buffered part and closes. Errors are ignored.
  void Close();

private:
  void Flush();
  int Fd = -1;
  std::string Buffer;
};
