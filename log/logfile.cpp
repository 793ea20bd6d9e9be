#include "log/logfile.h"

#include <algorithm>

namespace quillan {

std::string LogFilePath(const std::string& AppDir, const std::string& FileName) {
  if (FileName.empty() || FileName.front() == '/') return FileName;
  return AppDir + FileName;
}

TLogFile::~TLogFile() { Close(); }

bool TLogFile::Open(const std::string& Path) {
  if (!File.Open(Path)) return false;
  Buffer.clear();
  Buffer.reserve(BufferSize);
  return true;
}

void TLogFile::Write(const std::string& Record) {
  if (!IsOpen()) return;
  size_t Used = 0;
  // Top up the pending block first, so blocks keep their 128-byte boundaries.
  // A failed write loses its bytes; later blocks are still tried.
  if (!Buffer.empty()) {
    Used = std::min(BufferSize - Buffer.size(), Record.size());
    Buffer.append(Record, 0, Used);
    if (Buffer.size() < BufferSize) return;
    File.Write(Buffer.data(), Buffer.size());
    Buffer.clear();
  }
  const size_t Whole = (Record.size() - Used) / BufferSize * BufferSize;
  if (Whole > 0) File.Write(Record.data() + Used, Whole);
  Buffer.append(Record, Used + Whole, std::string::npos);
}

void TLogFile::Flush() {
  if (!IsOpen() || Buffer.empty()) return;
  File.Write(Buffer.data(), Buffer.size());
  Buffer.clear();
}

void TLogFile::Close() {
  if (!IsOpen()) return;
  Flush();
  File.Close();
}

}  // namespace quillan
