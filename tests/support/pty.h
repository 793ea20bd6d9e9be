#pragma once
// A pseudo-terminal pair standing in for a serial device: the component under
// test opens SlavePath(); the test holds the master side as the "device".

#include <cstddef>
#include <string>

// The slave's line settings as the kernel holds them (termios2 fields).
struct TPtyTermios {
  unsigned Iflag = 0;
  unsigned Oflag = 0;
  unsigned Cflag = 0;
  unsigned Lflag = 0;
  // Rate in bits per second, from the B constant or the explicit rate.
  long Rate = 0;
};

class TPtyPair {
public:
  TPtyPair();
  ~TPtyPair();
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  bool Ok() const { return MasterFd >= 0; }
  int Master() const { return MasterFd; }
  const std::string& SlavePath() const { return Path; }

  // What the slave side has written so far (up to Max bytes), without waiting.
  std::string ReadAvailable(size_t Max = static_cast<size_t>(-1));
  // Reads until N bytes have come or TimeoutMs passed, spinning the Qt event loop.
  std::string ReadExactly(size_t N, int TimeoutMs = 5000);
  // Writes all of Data, spinning the Qt event loop while the slave's input is
  // full; false if it could not within TimeoutMs.
  bool WriteAll(const std::string& Data, int TimeoutMs = 5000);
  // The slave's current settings, read through the master.
  TPtyTermios SlaveSettings() const;
  // The device goes away: the slave side sees a hang-up.
  void CloseMaster();

private:
  int MasterFd = -1;
  std::string Path;
};
