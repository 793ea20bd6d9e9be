#pragma once
// Names of a serial device. The settings may name a device by a stable link
// (/dev/serial/by-id/usb-FTDI_...-if00-port0), which the system re-points
// whenever the adapter comes back, possibly as another /dev/ttyUSB<n>. Links
// are followed anew at every call, never remembered: what a name leads to is
// only known at the moment it is looked at.

#include <string>
#include <vector>

namespace quillan {

struct TDeviceNames {
  // The name as the settings give it.
  std::string Configured;
  // The node it led to: absolute, every link followed. For a link whose
  // target is missing, the name the chain of links ends at (the node that is
  // missing); empty when the name is no link and does not exist.
  std::string Node;

  bool operator==(const TDeviceNames&) const = default;
};

// Follows Path's links now.
TDeviceNames ResolveDevice(const std::string& Path);

// "X" when X is the node itself or leads nowhere known; "X -> /dev/ttyUSB0"
// when it leads to another name. For tooltips and error details.
std::string DescribeDevice(const TDeviceNames& Names);
// DescribeDevice(ResolveDevice(Path)).
std::string DescribeDevice(const std::string& Path);

// Path made absolute, then the absolute target of each link in turn, as far
// as the chain goes (at most 40 links, as the kernel allows); the last entry
// is no link (missing, or any other kind of entry). Folders on the way are
// not resolved, except where a link's relative target needs its folder.
std::vector<std::string> LinkChain(const std::string& Path);

// Whether Path names, after its links, an existing entry other than a folder
// that this process may open for reading and writing. Looks only: the device
// is not opened (on a serial line an open and close would pulse DTR).
bool DeviceReady(const std::string& Path);

}  // namespace quillan
