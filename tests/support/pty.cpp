/*
 * Gives a test the device side of a pseudo-terminal: the constructor opens a pair, keeps the
 * master and publishes the slave's path for the component under test to open. Reads and writes on
 * the master never block and loop with Spin, which runs the Qt event loop briefly and sleeps,
 * until enough bytes move or a timeout passes. SlaveSettings reads the slave's termios through the
 * master and turns its speed code into a rate.
 */
#include "tests/support/pty.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The kernel's termios2 (asm/termbits.h clashes with termios.h).
struct termios2 {
  // The layout has to match the kernel's structure, since TCGETS2 fills it in directly.
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};

// Any code not listed gives -1; BOTHER gives the explicit speed passed in.
long RateFromCode(tcflag_t Code, speed_t Explicit) {
  switch (Code) {
    case B110: return 110;
    case B300: return 300;
    case B600: return 600;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    case B460800: return 460800;
    case B921600: return 921600;
    case 0010000: return static_cast<long>(Explicit);  // BOTHER
    default: return -1;
  }
}

void Spin() {
  // Events run for at most 5 ms, then a 200 microsecond sleep, so polling loops neither starve the
  // component nor spin the processor.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  QThread::usleep(200);
}

}  // namespace

TPtyPair::TPtyPair() {
  int Slave = -1;
  char Name[256] = {};
  // On failure MasterFd is -1 and Path stays empty, so reads and writes do nothing.
  if (::openpty(&MasterFd, &Slave, Name, nullptr, nullptr) != 0) {
    MasterFd = -1;
    return;
  }
  Path = Name;
  // The slave is left to the component under test; the device side never blocks.
  ::close(Slave);
  ::fcntl(MasterFd, F_SETFL, ::fcntl(MasterFd, F_GETFL) | O_NONBLOCK);
  ::fcntl(MasterFd, F_SETFD, FD_CLOEXEC);
}

TPtyPair::~TPtyPair() { CloseMaster(); }

void TPtyPair::CloseMaster() {
  if (MasterFd >= 0) ::close(MasterFd);
  MasterFd = -1;
}

std::string TPtyPair::ReadAvailable(size_t Max) {
  std::string Data;
  char Block[65536];
  // Stops at Max bytes, when nothing more waits, or on an error; EINTR is retried.
  while (MasterFd >= 0 && Data.size() < Max) {
    const size_t Want = std::min(sizeof Block, Max - Data.size());
    const ssize_t N = ::read(MasterFd, Block, Want);
    if (N > 0) {
      Data.append(Block, static_cast<size_t>(N));
      continue;
    }
    if (N < 0 && errno == EINTR) continue;
    break;  // EAGAIN: nothing more now; EIO: the slave is not open
  }
  return Data;
}

std::string TPtyPair::ReadExactly(size_t N, int TimeoutMs) {
  std::string Data;
  QElapsedTimer Clock;
  Clock.start();
  // May return fewer than N bytes when TimeoutMs passes; it never returns more, since each read
  // asks only for what is missing.
  while (Data.size() < N && Clock.elapsed() <= TimeoutMs) {
    const std::string More = ReadAvailable(N - Data.size());
    if (More.empty()) Spin();
    Data += More;
  }
  return Data;
}

bool TPtyPair::WriteAll(const std::string& Data, int TimeoutMs) {
  size_t Done = 0;
  QElapsedTimer Clock;
  Clock.start();
  while (Done < Data.size()) {
    // False on timeout or a closed master, with no count of the bytes already written.
    if (MasterFd < 0 || Clock.elapsed() > TimeoutMs) return false;
    const ssize_t N = ::write(MasterFd, Data.data() + Done, Data.size() - Done);
    if (N > 0) {
      Done += static_cast<size_t>(N);
    } else if (N < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      Spin();
    }
  }
  return true;
}

TPtyTermios TPtyPair::SlaveSettings() const {
  TPtyTermios Result;
  termios2 T{};
  // Termios requests on the master act on the slave's settings.
  if (MasterFd < 0 || ::ioctl(MasterFd, TCGETS2, &T) != 0) return Result;
  Result.Iflag = T.c_iflag;
  Result.Oflag = T.c_oflag;
  Result.Cflag = T.c_cflag;
  Result.Lflag = T.c_lflag;
  // CBAUD masks the speed code out of c_cflag; c_ospeed is used only when that code is BOTHER.
  Result.Rate = RateFromCode(T.c_cflag & CBAUD, T.c_ospeed);
  return Result;
}
