#include "log/logfile.h"

TLogFile::~TLogFile() { Close(); }
bool TLogFile::Open(const std::string&) { return false; }
void TLogFile::Write(const std::string&) {}
void TLogFile::Close() {}
void TLogFile::Flush() {}
