#include "tests/support/deviceholder.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/wait.h"

TDeviceHolder::TDeviceHolder(const std::string& Path, TClaim Claim) : FClaim(Claim), FPath(Path) {
  FPid = ::fork();
  if (FPid != 0) return;
  // The child: only system calls from here on, then exec.
  const int Fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (Fd < 0) ::_exit(2);
  if (Claim == Lock && ::flock(Fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
  if (Claim == ExclusiveMode && ::ioctl(Fd, TIOCEXCL) != 0) ::_exit(3);
  // The descriptor is not close-on-exec: "sleep" keeps it, and the lock with it.
  ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
  ::_exit(4);
}

TDeviceHolder::~TDeviceHolder() {
  if (FPid <= 0) return;
  ::kill(FPid, SIGTERM);
  int Status = 0;
  ::waitpid(FPid, &Status, 0);
  // A pseudo-terminal keeps exclusive mode after its holder has gone.
  if (FClaim == ExclusiveMode) {
    const int Fd = ::open(FPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (Fd >= 0) {
      ::ioctl(Fd, TIOCNXCL);
      ::close(Fd);
    }
  }
}

bool TDeviceHolder::WaitUntilHolding(int TimeoutMs) {
  if (FPid <= 0) return false;
  return WaitUntil(
      [&] {
        std::ifstream Comm("/proc/" + std::to_string(FPid) + "/comm");
        std::string Name;
        std::getline(Comm, Name);
        return Name == "sleep";
      },
      TimeoutMs);
}
