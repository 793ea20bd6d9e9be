#pragma once
// Another program holding a serial device: a child process that opens the
// device, claims it (an exclusive lock, or exclusive mode) and then becomes
// "sleep", keeping the descriptor. Ended by its process number when the
// object goes.

#include <sys/types.h>

#include <string>

class TDeviceHolder {
public:
  // OpenOnly: holds the device open without claiming it (a program that
  // neither locks nor sets exclusive mode).
  enum TClaim { Lock, ExclusiveMode, OpenOnly };
  TDeviceHolder(const std::string& Path, TClaim Claim);
  ~TDeviceHolder();
  TDeviceHolder(const TDeviceHolder&) = delete;
  TDeviceHolder& operator=(const TDeviceHolder&) = delete;

  // Waits until the child holds the device as "sleep"; false when it ended
  // or did not get there in time.
  bool WaitUntilHolding(int TimeoutMs = 10000);
  pid_t Pid() const { return FPid; }

private:
  pid_t FPid = -1;
  TClaim FClaim;
  std::string FPath;
};
