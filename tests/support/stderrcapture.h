#pragma once
// Standard error of this process, captured in a temporary file while the
// object lives; Text() ends the capture and gives what was written.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Standard error captured in a file for the length of one test.
class StderrCapture {
public:
  StderrCapture() {
    std::fflush(stderr);
    std::snprintf(Path, sizeof Path, "/tmp/quillan-stderr-XXXXXX");
    File = ::mkstemp(Path);
    Saved = ::dup(STDERR_FILENO);
    ::dup2(File, STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    ::close(File);
    ::unlink(Path);
  }
  std::string Text() {
    Restore();
    std::string Result;
    char Buffer[4096];
    ssize_t Got;
    ::lseek(File, 0, SEEK_SET);
    while ((Got = ::read(File, Buffer, sizeof Buffer)) > 0) Result.append(Buffer, size_t(Got));
    return Result;
  }

private:
  void Restore() {
    if (Saved < 0) return;
    ::dup2(Saved, STDERR_FILENO);
    ::close(Saved);
    Saved = -1;
  }
  char Path[64];
  int File = -1;
  int Saved = -1;
};

