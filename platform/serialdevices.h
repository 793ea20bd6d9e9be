#pragma once
// The serial devices present on this machine, as the window offers them for
// a "COM" item: stable names first (/dev/serial/by-id/..., which lead to the
// same adapter whatever node it got), then the kernel's nodes that no stable
// name leads to: ttyUSB*, ttyACM*, ttyAMA*, and the ttyS* whose UART the
// kernel found. Each comes with what udev knows of it (maker, model, serial
// number), read from udev's database, or else from the USB device's own
// files in sysfs. Nothing is opened: an open would pulse DTR on a device
// another program may be using.

#include <string>
#include <vector>

namespace quillan {

struct TSerialDevice {
  // The name to put under [Ports]: /dev/serial/by-id/... or /dev/ttyUSB0.
  std::string Path;
  // The node it leads to now (/dev/ttyUSB0); equal to Path for a node.
  std::string Node;
  std::string Maker;
  std::string Model;
  std::string Serial;
  // This process may open it for reading and writing.
  bool Ready = false;

  bool operator==(const TSerialDevice&) const = default;
};

// Where the machine keeps what the scan reads; tests point it at a folder
// of their own.
struct TDeviceTree {
  std::string Dev = "/dev";
  std::string Sys = "/sys";
  std::string UdevData = "/run/udev/data";
};

std::vector<TSerialDevice> ListSerialDevices(const TDeviceTree& Tree = {});

// "FTDI FT232R USB UART, serial A1B2C3" from what is known; empty when
// nothing is.
std::string SerialDeviceDetails(const TSerialDevice& Device);

// A value of udev's database as it stores it, "\x20" escapes decoded and
// underscores (udev's stand-in for blanks in ID_VENDOR, ID_MODEL) made blanks.
std::string UdevText(const std::string& Value);

}  // namespace quillan
