#pragma once
// The single-instance lock: a name derived from the executable's folder, held
// for the life of the process and released by the system when it ends, also on
// a crash.

#include <string>

// "c" followed by the decimal sum of the unsigned byte values of Dir.
std::string InstanceLockName(const std::string& Dir);

class TInstanceLock {
public:
  // Tries to take the lock named Name. Taken() tells whether this process
  // holds it; false means another process of the same name runs. If the
  // system cannot provide a lock at all, the process counts as the first.
  explicit TInstanceLock(const std::string& Name);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  bool Taken() const { return FTaken; }

private:
  int Handle = -1;
  bool FTaken = false;
};
