#pragma once
// What the system says of the USB adapter behind a serial device, from
// sysfs: the same attributes udev's rules and openHAB's discovery read.
//
// The device path is followed through its links (/dev/serial/by-id/... ->
// /dev/ttyUSB0) to the terminal's name; /sys/class/tty/<name>/device leads
// into the device tree, and the walk goes up from there to the first folder
// that is a USB interface (it has bInterfaceNumber) and on to the first that
// is a USB device (it has idVendor). A pseudo-terminal, an on-board port or
// anything not on USB is no USB adapter.

#include <string>

namespace quillan {

struct TUsbDevice {
  bool Usb = false;  // the rest is empty when false
  std::string IdVendor;          // four hex digits, "0403"
  std::string IdProduct;         // four hex digits, "6001"
  std::string Serial;            // the adapter's serial number, when it has one
  std::string Manufacturer;
  std::string Product;
  std::string InterfaceNumber;   // two hex digits, "00"
  std::string Interface;         // the interface's own name, when it has one

  bool operator==(const TUsbDevice&) const = default;
};

// The USB adapter behind DevicePath, read under SysRoot ("/sys" on a running
// system; a folder of the same shape in tests). Each attribute is the file's
// first line without its line end; a file that is missing or unreadable
// leaves its field empty. Never throws.
TUsbDevice ReadUsbDevice(const std::string& SysRoot, const std::string& DevicePath);

}  // namespace quillan
