// The USB adapter behind a device path, read from sysfs trees shaped as the
// kernel makes them: a usb-serial adapter (its tty under a port device under
// the interface), a CDC ACM modem (its tty right under the interface), an
// on-board port and a pseudo-terminal, reached directly and through links.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "announce/usbdevice.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

using namespace quillan;

namespace fs = std::filesystem;

namespace {

struct TAttributeFile {
  const char* Folder;  // under devices/
  const char* Name;
  const char* Value;
};

struct TSysfsCase {
  const char* Name;
  const char* Tty;           // the terminal's name; its node is made in dev/
  const char* DeviceFolder;  // where class/tty/<tty>/device leads, under devices/; empty: no such entry
  std::vector<TAttributeFile> Files;
  bool ThroughLink;          // the path given is a by-id link to the node
  TUsbDevice Expected;
};

// The root hub above every adapter has its own idVendor: a walk that goes
// past the adapter's device reads the hub's.
const std::vector<TAttributeFile> RootHub = {
    {"pci0000:00/0000:00:14.0/usb1", "idVendor", "1d6b\n"},
    {"pci0000:00/0000:00:14.0/usb1", "idProduct", "0002\n"},
    {"pci0000:00/0000:00:14.0/usb1", "manufacturer", "Linux 6.1.0 xhci-hcd\n"},
};

std::vector<TAttributeFile> With(std::vector<TAttributeFile> Files) {
  Files.insert(Files.end(), RootHub.begin(), RootHub.end());
  return Files;
}

const TSysfsCase kSysfsCases[] = {
    {"UsbSerialAdapter", "ttyUSB0", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0",
     With({{"pci0000:00/0000:00:14.0/usb1/1-2", "idVendor", "0403\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-2", "idProduct", "6001\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-2", "serial", "A50285BI\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-2", "manufacturer", "FTDI\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-2", "product", "FT232R USB UART\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "bInterfaceNumber", "00\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "interface", "FT232R USB UART\n"}}),
     true, {true, "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART", "00", "FT232R USB UART"}},
    {"CdcAcmModemWithoutSerialOrInterfaceName", "ttyACM0", "pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0",
     With({{"pci0000:00/0000:00:14.0/usb1/1-3", "idVendor", "2341\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-3", "idProduct", "0043\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-3", "manufacturer", "Arduino (www.arduino.cc)\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-3", "product", "Uno\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "bInterfaceNumber", "00\n"}}),
     false, {true, "2341", "0043", "", "Arduino (www.arduino.cc)", "Uno", "00", ""}},
    {"ThirdPortOfQuadAdapterBehindHub", "ttyUSB2", "pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4:1.2/ttyUSB2",
     With({{"pci0000:00/0000:00:14.0/usb1/1-1", "idVendor", "05e3\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-1", "idProduct", "0610\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-1/1-1.4", "idVendor", "0403\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-1/1-1.4", "idProduct", "6011\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-1/1-1.4", "serial", "FT4232H-1\r\n"},
           {"pci0000:00/0000:00:14.0/usb1/1-1/1-1.4/1-1.4:1.2", "bInterfaceNumber", "02\n"}}),
     true, {true, "0403", "6011", "FT4232H-1", "", "", "02", ""}},
    {"OnBoardPort", "ttyS0", "platform/serial8250", {}, false, {}},
    // A pseudo-terminal has no entry under class/tty.
    {"PseudoTerminal", "3", "", {}, false, {}},
};

class UsbDeviceTest : public ::testing::TestWithParam<TSysfsCase> {};

// Builds the tree: devices/<DeviceFolder>/tty/<tty>, class/tty/<tty> leading
// there, its "device" link, the attribute files, and the node in dev/ (a
// plain file: only its name counts) with, when asked, a by-id link to it.
std::string MakeTree(const TTempDir& Dir, const TSysfsCase& Case, std::string& DevicePath) {
  const fs::path Root = Dir.File("sys");
  const fs::path Devices = Root / "devices";
  fs::create_directories(Root / "class" / "tty");
  if (*Case.DeviceFolder) {
    const fs::path TtyFolder = Devices / Case.DeviceFolder / "tty" / Case.Tty;
    fs::create_directories(TtyFolder);
    fs::create_directory_symlink(fs::relative(TtyFolder, Root / "class" / "tty"), Root / "class" / "tty" / Case.Tty);
    fs::create_directory_symlink(fs::relative(Devices / Case.DeviceFolder, TtyFolder), TtyFolder / "device");
  }
  for (const TAttributeFile& File : Case.Files) {
    fs::create_directories(Devices / File.Folder);
    WriteWholeFile((Devices / File.Folder / File.Name).string(), File.Value);
  }
  const fs::path Dev = Dir.File("dev");
  fs::create_directories(Dev / "serial" / "by-id");
  const fs::path Node = Dev / Case.Tty;
  WriteWholeFile(Node.string(), "");
  DevicePath = Node.string();
  if (Case.ThroughLink) {
    const fs::path Link = Dev / "serial" / "by-id" / "usb-adapter-if00-port0";
    fs::create_symlink(fs::path("../..") / Case.Tty, Link);
    DevicePath = Link.string();
  }
  return Root.string();
}

TEST_P(UsbDeviceTest, ReadsTheAdapterBehindTheDevice) {
  const TSysfsCase& Case = GetParam();
  TTempDir Dir;
  std::string DevicePath;
  const std::string Root = MakeTree(Dir, Case, DevicePath);
  EXPECT_EQ(ReadUsbDevice(Root, DevicePath), Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(Trees, UsbDeviceTest, ::testing::ValuesIn(kSysfsCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(UsbDeviceMissing, PathsThatLeadNowhereAreNoAdapter) {
  TTempDir Dir;
  for (const std::string& Path : {std::string("(Null)"), std::string(""), Dir.File("no-such-device"),
                                  std::string("/dev/ttyUSB999")})
    EXPECT_FALSE(ReadUsbDevice(Dir.File("sys"), Path).Usb) << Path;
}

}  // namespace
