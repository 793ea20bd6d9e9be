// Throughput of the serial component through a pseudo-terminal, both ways,
// and the CPU time the component itself spends per megabyte.
//
//   serial_bench [megabytes]      (default 256)
//
// The "device" is the pty master, served by a thread of this program that only
// reads or writes in 64 KB blocks; its CPU time is measured on that thread and
// taken out, so "component CPU" is what the component spent on the UI thread.
// "raw" rows are plain blocking read()/write() on the slave descriptor: what
// the pseudo-terminal allows at best.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/serial.h"

using namespace quillan;

namespace {

constexpr size_t Block = 65536;

double CpuSeconds(int Who) {
  rusage U;
  getrusage(Who, &U);
  return U.ru_utime.tv_sec + U.ru_stime.tv_sec + (U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

struct TPty {
  int Master = -1;
  int Slave = -1;
  std::string Path;
  TPty() {
    char Name[256];
    if (openpty(&Master, &Slave, Name, nullptr, nullptr) != 0) std::exit(2);
    Path = Name;
    termios T;
    tcgetattr(Slave, &T);
    cfmakeraw(&T);
    tcsetattr(Slave, TCSANOW, &T);
  }
  ~TPty() {
    if (Slave >= 0) close(Slave);
    close(Master);
  }
};

// The device side: drains the master until Total bytes have come.
void DeviceReads(int Fd, size_t Total, double& Cpu) {
  std::string Buf(Block, '\0');
  size_t Got = 0;
  while (Got < Total) {
    const ssize_t N = read(Fd, Buf.data(), Buf.size());
    if (N > 0) Got += static_cast<size_t>(N);
    else if (N < 0 && errno != EINTR) break;
  }
  Cpu = CpuSeconds(RUSAGE_THREAD);
}

// The device side: writes Total bytes into the master.
void DeviceWrites(int Fd, size_t Total, double& Cpu) {
  const std::string Buf(Block, 'r');
  size_t Sent = 0;
  while (Sent < Total) {
    const ssize_t N = write(Fd, Buf.data(), std::min(Buf.size(), Total - Sent));
    if (N > 0) Sent += static_cast<size_t>(N);
    else if (N < 0 && errno != EINTR) break;
  }
  Cpu = CpuSeconds(RUSAGE_THREAD);
}

void Report(const char* Name, size_t Bytes, double Seconds, double Cpu) {
  const double Mb = Bytes / 1e6;
  std::printf("%-22s %8.1f MB/s   %7.4f CPU s/MB   (%zu bytes in %.3f s)\n", Name, Mb / Seconds,
              Cpu / Mb, Bytes, Seconds);
}

TSerialPort* MakeComm(const std::string& Path) {
  auto* Comm = new TSerialPort;
  Comm->Baudrate = 115200;
  Comm->DeviceName = "COM%d";
  Comm->PortNum = 1;
  Comm->Ports["COM1"] = Path;
  Comm->Buffers.WriteSize = 4 * 1024 * 1024;
  return Comm;
}

void ComponentWrites(size_t Total) {
  TPty Pty;
  close(Pty.Slave);
  Pty.Slave = -1;
  TSerialPort* Comm = MakeComm(Pty.Path);
  Comm->Open();
  const std::string Chunk(Block, 'w');
  double DeviceCpu = 0;
  const double Cpu0 = CpuSeconds(RUSAGE_SELF);
  QElapsedTimer Clock;
  Clock.start();
  std::thread Device(DeviceReads, Pty.Master, Total, std::ref(DeviceCpu));
  size_t Handed = 0;
  // Hand over chunks as the bridge does, only what fits the free space: on a
  // 1 ms timer (the buffer holds far more than a millisecond of output) and
  // whenever the output has drained.
  QEventLoop Loop;
  auto Fill = [&] {
    while (Handed < Total && Comm->WriteBufFree() >= static_cast<int>(Chunk.size())) {
      Comm->WriteText(Chunk);
      Handed += Chunk.size();
    }
  };
  QTimer Refill;
  Refill.setTimerType(Qt::PreciseTimer);
  QObject::connect(&Refill, &QTimer::timeout, Fill);
  Comm->OnTxEmpty = [&] {
    Fill();
    if (Handed == Total && Comm->WriteBufFree() == Comm->Buffers.WriteSize) Loop.quit();
  };
  Fill();
  Refill.start(1);
  Loop.exec();
  Device.join();
  const double Seconds = Clock.nsecsElapsed() / 1e9;
  Report("component -> device", Handed, Seconds, CpuSeconds(RUSAGE_SELF) - Cpu0 - DeviceCpu);
  delete Comm;
}

void ComponentReads(size_t Total) {
  TPty Pty;
  close(Pty.Slave);
  Pty.Slave = -1;
  TSerialPort* Comm = MakeComm(Pty.Path);
  size_t Got = 0;
  QEventLoop Loop;
  Comm->OnRxChar = [&](int) {
    Got += Comm->ReadText().size();
    if (Got >= Total) Loop.quit();
  };
  Comm->Open();
  double DeviceCpu = 0;
  const double Cpu0 = CpuSeconds(RUSAGE_SELF);
  QElapsedTimer Clock;
  Clock.start();
  std::thread Device(DeviceWrites, Pty.Master, Total, std::ref(DeviceCpu));
  Loop.exec();
  Device.join();
  const double Seconds = Clock.nsecsElapsed() / 1e9;
  Report("device -> component", Got, Seconds, CpuSeconds(RUSAGE_SELF) - Cpu0 - DeviceCpu);
  delete Comm;
}

void RawWrites(size_t Total) {
  TPty Pty;
  double DeviceCpu = 0;
  const double Cpu0 = CpuSeconds(RUSAGE_SELF);
  QElapsedTimer Clock;
  Clock.start();
  std::thread Device(DeviceReads, Pty.Master, Total, std::ref(DeviceCpu));
  const std::string Chunk(Block, 'w');
  for (size_t Sent = 0; Sent < Total;) {
    const ssize_t N = write(Pty.Slave, Chunk.data(), std::min(Chunk.size(), Total - Sent));
    if (N > 0) Sent += static_cast<size_t>(N);
  }
  Device.join();
  Report("raw write -> device", Total, Clock.nsecsElapsed() / 1e9,
         CpuSeconds(RUSAGE_SELF) - Cpu0 - DeviceCpu);
}

void RawReads(size_t Total) {
  TPty Pty;
  double DeviceCpu = 0;
  const double Cpu0 = CpuSeconds(RUSAGE_SELF);
  QElapsedTimer Clock;
  Clock.start();
  std::thread Device(DeviceWrites, Pty.Master, Total, std::ref(DeviceCpu));
  std::string Buf(Block, '\0');
  for (size_t Got = 0; Got < Total;) {
    const ssize_t N = read(Pty.Slave, Buf.data(), Buf.size());
    if (N > 0) Got += static_cast<size_t>(N);
  }
  Device.join();
  Report("device -> raw read", Total, Clock.nsecsElapsed() / 1e9,
         CpuSeconds(RUSAGE_SELF) - Cpu0 - DeviceCpu);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  QCoreApplication App(argc, argv);
  const size_t Megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const size_t Total = Megabytes * 1024 * 1024;
  RawWrites(Total);
  ComponentWrites(Total);
  RawReads(Total);
  ComponentReads(Total);
  return 0;
}
