#include "announce/usbdevice.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace quillan {

namespace fs = std::filesystem;

namespace {

// The first line of Folder/Name, without its line end; empty when the file
// cannot be read. Attributes are short: at most 255 bytes are taken.
std::string Attribute(const fs::path& Folder, const char* Name) {
  std::ifstream File(Folder / Name, std::ios::binary);
  if (!File) return {};
  std::string Line;
  std::getline(File, Line);
  if (Line.size() > 255) Line.resize(255);
  while (!Line.empty() && (Line.back() == '\r' || Line.back() == '\n' || Line.back() == ' ')) Line.pop_back();
  return Line;
}

bool HasFile(const fs::path& Folder, const char* Name) {
  std::error_code Error;
  return fs::is_regular_file(Folder / Name, Error);
}

}  // namespace

TUsbDevice ReadUsbDevice(const std::string& SysRoot, const std::string& DevicePath) {
  TUsbDevice Device;
  std::error_code Error;
  // The terminal's name, after the links on the way.
  const fs::path Node = fs::canonical(DevicePath, Error);
  if (Error || !Node.has_filename()) return Device;
  const fs::path Root(SysRoot);
  fs::path Folder = fs::canonical(Root / "class" / "tty" / Node.filename() / "device", Error);
  if (Error) return Device;
  const fs::path Top = fs::canonical(Root, Error);
  if (Error) return Device;
  fs::path InterfaceFolder;
  // Up the device tree, no further than the root given.
  for (; Folder != Folder.root_path() && Folder != Top; Folder = Folder.parent_path()) {
    if (InterfaceFolder.empty() && HasFile(Folder, "bInterfaceNumber")) InterfaceFolder = Folder;
    if (HasFile(Folder, "idVendor")) break;
  }
  if (InterfaceFolder.empty() || !HasFile(Folder, "idVendor")) return Device;
  Device.Usb = true;
  Device.IdVendor = Attribute(Folder, "idVendor");
  Device.IdProduct = Attribute(Folder, "idProduct");
  Device.Serial = Attribute(Folder, "serial");
  Device.Manufacturer = Attribute(Folder, "manufacturer");
  Device.Product = Attribute(Folder, "product");
  Device.InterfaceNumber = Attribute(InterfaceFolder, "bInterfaceNumber");
  Device.Interface = Attribute(InterfaceFolder, "interface");
  return Device;
}

}  // namespace quillan
