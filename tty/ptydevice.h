#pragma once
// The pseudo-terminal that stands for the remote serial line, and LINK, the
// symbolic link that names its device node.
//
// The master side is read in packet mode with EXTPROC set on the terminal:
// then every change of the terminal's settings by the program on LINK
// (tcsetattr, TCSETS2) reaches the master as a packet of its own
// (TIOCPKT_IOCTL), and so does a flush of either direction. This end keeps
// the device node open itself, so the master never sees the program's close
// as a hang-up and the node lives as long as this object.

#include <cstdint>
#include <memory>
#include <string>

#include "tty/linestate.h"

namespace quillan {

// What one read of the master brought: data written by the program, or the
// news that it changed the settings or flushed a direction.
struct TPtyPacket {
  enum TKind { Nothing, Data, Status } Kind = Nothing;
  std::string Bytes;
  bool SettingsChanged = false;
  bool FlushedInput = false;   // the program dropped what it had not read yet
  bool FlushedOutput = false;  // the program dropped what it had not sent yet
};

class TPtyDevice {
public:
  // Opens a pseudo-terminal in packet mode with EXTPROC; nullptr with words in Why.
  static std::unique_ptr<TPtyDevice> Open(std::string& Why);
  ~TPtyDevice();
  TPtyDevice(const TPtyDevice&) = delete;
  TPtyDevice& operator=(const TPtyDevice&) = delete;

  int Master() const { return FMaster; }
  // "/dev/pts/7"
  const std::string& DeviceName() const { return FDeviceName; }

  // One read of the master (non-blocking): Nothing when none waits. False
  // with errno set on a failure other than "nothing now".
  bool Read(TPtyPacket& Packet);
  // Writes what the terminal takes now; the count, or -1 with errno.
  long Write(const char* Data, size_t Length);

  TLineState Line() const;
  void PutOnLine(const TLineState& State, unsigned Fields);
  // A program that wrote its settings whole may have cleared EXTPROC; it is
  // set again, or the next change would not be seen.
  void KeepExtproc();

  // The device node's permissions and group, for a service: words in Why.
  bool SetAccess(unsigned Mode, const std::string& Group, std::string& Why);

private:
  TPtyDevice(int Master, int Device, std::string Name) : FMaster(Master), FDevice(Device), FDeviceName(std::move(Name)) {}
  int FMaster;
  int FDevice;
  std::string FDeviceName;
};

// Makes Link a symbolic link to Target. An existing Link is replaced only
// when it is a stale link of this program: a symbolic link into /dev/pts/
// whose node is gone. Anything else (a file, a device, a folder, a link to
// somewhere else or to a terminal in use) is refused, with words in Why; so
// is a Link in a folder that does not exist.
bool MakeDeviceLink(const std::string& Link, const std::string& Target, std::string& Why);
// Removes Link when it still points to Target (nobody replaced it meanwhile).
void RemoveDeviceLink(const std::string& Link, const std::string& Target);

}  // namespace quillan
