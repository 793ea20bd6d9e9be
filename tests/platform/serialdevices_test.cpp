// The serial devices offered for a "COM" item, read from a machine made up
// in a temporary folder: /dev with its stable names, sysfs with the ttys'
// numbers, UART types and USB devices, and udev's database.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/serialdevices.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

using namespace quillan;

namespace fs = std::filesystem;

// How a failed expectation shows a device: beside the device's type, where
// GoogleTest's printer finds it.
std::ostream& operator<<(std::ostream& Out, const TSerialDevice& D);
std::ostream& operator<<(std::ostream& Out, const TSerialDevice& D) {
  return Out << "{" << D.Path << " -> " << D.Node << ", " << D.Maker << " | " << D.Model << " | " << D.Serial << ", "
             << (D.Ready ? "ready" : "not ready") << "}";
}

namespace {

class SerialDevicesTest : public ::testing::Test {
protected:
  SerialDevicesTest() {
    char* Real = ::realpath(Temp.Path().c_str(), nullptr);
    Root = Real;
    std::free(Real);
    Tree = {Root + "/dev", Root + "/sys", Root + "/udev"};
    for (const std::string& Folder : {Tree.Dev + "/serial/by-id", Tree.Sys + "/class/tty", Tree.UdevData})
      fs::create_directories(Folder);
  }

  // A device node (a plain file here: the scan never opens one).
  void Node(const std::string& Name) { WriteWholeFile(Tree.Dev + "/" + Name, ""); }
  // The tty's sysfs entry with its device numbers, and a UART type for ttyS.
  void Tty(const std::string& Name, const std::string& Numbers, const std::string& UartType = "") {
    const std::string Entry = Tree.Sys + "/class/tty/" + Name;
    fs::create_directories(Entry);
    WriteWholeFile(Entry + "/dev", Numbers + "\n");
    if (!UartType.empty()) WriteWholeFile(Entry + "/type", UartType + "\n");
  }
  // The tty's device sits under a USB device with these strings.
  void UsbStrings(const std::string& Name, const std::string& Maker, const std::string& Model, const std::string& Serial) {
    const std::string Usb = Tree.Sys + "/devices/usb1/1-" + Name;
    const std::string Port = Usb + "/1-1:1.0/" + Name;
    fs::create_directories(Port);
    WriteWholeFile(Usb + "/idVendor", "067b\n");
    WriteWholeFile(Usb + "/manufacturer", Maker + "\n");
    WriteWholeFile(Usb + "/product", Model + "\n");
    if (!Serial.empty()) WriteWholeFile(Usb + "/serial", Serial + "\n");
    fs::create_directory_symlink(Port, Tree.Sys + "/class/tty/" + Name + "/device");
  }
  void Udev(const std::string& Numbers, const std::string& Lines) { WriteWholeFile(Tree.UdevData + "/c" + Numbers, Lines); }
  void ById(const std::string& Name, const std::string& Target) {
    fs::create_symlink(Target, Tree.Dev + "/serial/by-id/" + Name);
  }

  TTempDir Temp;
  std::string Root;
  TDeviceTree Tree;
};

TEST_F(SerialDevicesTest, StableNamesFirstThenTheNodesNoStableNameLeadsTo) {
  for (const char* Name : {"ttyS1", "ttyS0", "ttyS10", "ttyAMA0", "ttyACM0", "ttyUSB1", "ttyUSB0", "ttyUSB10", "tty0",
                           "ttyUSBx", "null", "ttyS2"})
    Node(Name);
  Tty("ttyS0", "4:64", "4");
  Tty("ttyS1", "4:65", "0");  // a reserved port without a UART
  Tty("ttyS10", "4:74", "4");
  // ttyS2 has no type at all: not offered either.
  Tty("ttyUSB1", "188:1");
  Udev("188:1",
       "S:serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\n"
       "E:ID_VENDOR=FTDI\nE:ID_MODEL=FT232R_USB_UART\nE:ID_MODEL_ENC=FT232R\\x20USB\\x20UART\n"
       "E:ID_SERIAL_SHORT=A1B2C3\n");
  ById("usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "../../ttyUSB1");
  ById("usb-Gone_Adapter-if00-port0", "../../ttyUSB7");  // left behind: leads nowhere
  Tty("ttyUSB0", "188:0");
  UsbStrings("ttyUSB0", "Prolific Technology Inc.", "USB-Serial Controller", "");
  Tty("ttyACM0", "166:0");
  Udev("166:0", "E:ID_VENDOR_FROM_DATABASE=Arduino SA\nE:ID_VENDOR=Arduino__www.arduino.cc_\nE:ID_MODEL=Uno\nE:ID_SERIAL_SHORT=8573_2\n");
  Tty("ttyAMA0", "204:64");

  const std::string D = Tree.Dev + "/";
  const std::vector<TSerialDevice> Expected = {
      {D + "serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", D + "ttyUSB1", "FTDI", "FT232R USB UART", "A1B2C3", true},
      {D + "ttyUSB0", D + "ttyUSB0", "Prolific Technology Inc.", "USB-Serial Controller", "", true},
      {D + "ttyUSB10", D + "ttyUSB10", "", "", "", true},
      {D + "ttyACM0", D + "ttyACM0", "Arduino SA", "Uno", "8573_2", true},
      {D + "ttyAMA0", D + "ttyAMA0", "", "", "", true},
      {D + "ttyS0", D + "ttyS0", "", "", "", true},
      {D + "ttyS10", D + "ttyS10", "", "", "", true},
  };
  const std::vector<TSerialDevice> Found = ListSerialDevices(Tree);
  ASSERT_EQ(Found.size(), Expected.size()) << ::testing::PrintToString(Found);
  for (size_t I = 0; I < Expected.size(); ++I) EXPECT_EQ(Found[I], Expected[I]) << I;
}

TEST_F(SerialDevicesTest, AMachineWithoutSerialDevicesOffersNone) {
  Node("tty0");
  Node("null");
  EXPECT_TRUE(ListSerialDevices(Tree).empty());
  EXPECT_TRUE(ListSerialDevices({Root + "/none", Root + "/none", Root + "/none"}).empty());
}

TEST_F(SerialDevicesTest, ANodeThisUserCannotOpenIsOfferedAsNotReady) {
  // A folder in place of the node: there, but not a device to open.
  fs::create_directories(Tree.Dev + "/ttyUSB0");
  const std::vector<TSerialDevice> Found = ListSerialDevices(Tree);
  ASSERT_EQ(Found.size(), 1u);
  EXPECT_FALSE(Found[0].Ready);
}

struct TDetailsCase {
  TSerialDevice Device;
  const char* Details;
};

TEST(SerialDeviceDetails, SaysWhatIsKnown) {
  const TDetailsCase Cases[] = {
      {{"p", "n", "FTDI", "FT232R USB UART", "A1B2C3"}, "FTDI FT232R USB UART, serial A1B2C3"},
      {{"p", "n", "FTDI", "", ""}, "FTDI"},
      {{"p", "n", "", "Uno", ""}, "Uno"},
      {{"p", "n", "", "", "A1"}, "serial A1"},
      {{"p", "n", "", "", ""}, ""},
  };
  for (const TDetailsCase& Case : Cases) EXPECT_EQ(SerialDeviceDetails(Case.Device), Case.Details);
}

TEST(UdevText, DecodesEscapesAndUnderscores) {
  const std::pair<const char*, const char*> Cases[] = {
      {"FT232R\\x20USB\\x20UART", "FT232R USB UART"},
      {"Arduino__www.arduino.cc_", "Arduino  www.arduino.cc"},
      {"\\x20\\x20Padded\\x20\\x20", "Padded"},
      {"Bad\\x2", "Bad\\x2"},
      {"Bad\\xZZ", "Bad\\xZZ"},
      {"", ""},
      {"___", ""},
  };
  for (const auto& [Raw, Text] : Cases) EXPECT_EQ(UdevText(Raw), Text) << Raw;
}

}  // namespace
