#pragma once
// The activity log file: an append-only byte stream with a 128-byte write
// buffer; the buffer reaches the file whenever it fills, and the rest at
// Flush or Close. Opened for appending (created when missing, never truncated) with an
// exclusive advisory lock, so a second cooperating writer (another instance
// logging to the same file) cannot open it; readers are not hindered.

#include <string>

#include "platform/appendfile.h"

namespace quillan {

// The file a log name stands for: a relative name is taken from the program's
// folder AppDir (which ends with "/"), so the log lands beside the program
// wherever it was started from. Absolute and empty names stay as they are.
std::string LogFilePath(const std::string& AppDir, const std::string& FileName);

class TLogFile {
public:
  static constexpr size_t BufferSize = 128;

  TLogFile() = default;
  ~TLogFile();
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // False on any failure (missing folder, a folder, no permission, the lock
  // held by another writer); the file then stays closed.
  bool Open(const std::string& Path);
  bool IsOpen() const { return File.IsOpen(); }
  // Appends Record through the buffer; every full 128 bytes go to the file
  // at once. A failed write loses those bytes and the log goes on; standard
  // error hears of it once when writes start failing and once when they work
  // again (or at Close), with the count lost (platform/appendfile.h).
  void Write(const std::string& Record);
  // Bytes wait in the buffer for a Flush (or the block to fill).
  bool Pending() const { return !Buffer.empty(); }
  // The buffered part goes to the file now; the file stays open.
  void Flush();
  // Writes out the buffered part and closes. A failure is reported as for
  // Write and changes nothing else.
  void Close();

private:
  TAppendFile File;
  std::string Buffer;
};

}  // namespace quillan
