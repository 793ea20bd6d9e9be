#pragma once
// One run of the real program in a temporary folder: its own quillan.ini with
// a pseudo-terminal mapped as COM1 (through a symlink, so a test can swap the
// device), a free TCP port, "Connect" set so it starts serving at once.

#include <QFile>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/inifile.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

// Whether something listens on TCP Port of any local IPv4 or IPv6 address.
bool PortListening(uint16_t Port);
// Resident memory of process Pid in kB (VmRSS); -1 when it cannot be read.
long ResidentKb(qint64 Pid);
// A non-blocking socket connecting to 127.0.0.1:Port (the attempt goes on in
// the background).
int ConnectNonBlocking(uint16_t Port);
// Closes Fd with a reset (SO_LINGER {1, 0}).
void ResetAndClose(int Fd);
// Collects the program's output into Seen until it holds Part.
bool WaitForOutput(TProgram& Program, std::string& Seen, const std::string& Part, int TimeoutMs = 10000);

inline bool Contains(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

class E2ETest : public ::testing::Test {
protected:
  TTempDir Temp;
  std::unique_ptr<TPtyPair> Device = std::make_unique<TPtyPair>();
  uint16_t Port = UnusedLoopbackPort();
  std::unique_ptr<TProgram> Program;

  std::string DeviceLink() const { return Temp.File("ttyQ"); }
  // Points COM1 at the current pseudo-terminal.
  void LinkDevice();
  // Writes quillan.ini: the General keys given (over sensible test values)
  // and [Ports] COM1 = the device link.
  void WriteSettings(const std::map<std::string, std::string>& General);
  // Starts the program and waits until it listens.
  void StartProgram();
  // SIGTERM and a clean exit with code 0.
  void StopProgram();

  std::string Setting(const std::string& Key) {
    return TIniFile(Temp.File("quillan.ini")).ReadString("General", Key, "<missing>");
  }
};
