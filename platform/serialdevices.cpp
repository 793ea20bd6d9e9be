#include "platform/serialdevices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/devicename.h"
#include "platform/readfile.h"

namespace quillan {

namespace fs = std::filesystem;

namespace {

// The kernel's node families, in the order they are offered.
const char* const NodeFamilies[] = {"ttyUSB", "ttyACM", "ttyAMA", "ttyS"};

std::string FirstLine(const std::string& Path) {
  const TFileBytes File = ReadRegularFile(Path);
  if (File.State != TFileBytes::Read) return {};
  std::string Line = File.Bytes.substr(0, File.Bytes.find('\n'));
  while (!Line.empty() && std::isspace(static_cast<unsigned char>(Line.back()))) Line.pop_back();
  return Line;
}

// The entries of a folder, sorted; none when it cannot be read.
std::vector<std::string> Entries(const std::string& Folder) {
  std::vector<std::string> Names;
  std::error_code Error;
  for (fs::directory_iterator It(Folder, Error), End; !Error && It != End; It.increment(Error))
    Names.push_back(It->path().filename().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

// The number after a family's prefix ("ttyUSB12" in "ttyUSB": 12); -1 when
// Name is not that family's.
int NodeNumber(const std::string& Name, const std::string& Family) {
  if (Name.size() <= Family.size() || Name.compare(0, Family.size(), Family) != 0) return -1;
  const std::string Digits = Name.substr(Family.size());
  if (Digits.size() > 6 || !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return -1;
  return std::stoi(Digits);
}

// udev's properties of a device ("E:ID_VENDOR=FTDI" lines) from its entry in
// udev's database, named by its major and minor numbers ("c188:0").
std::string UdevProperty(const std::string& Database, const std::string& Key) {
  const TFileBytes File = ReadRegularFile(Database);
  if (File.State != TFileBytes::Read) return {};
  const std::string Prefix = "E:" + Key + "=";
  size_t At = 0;
  while (At < File.Bytes.size()) {
    size_t End = File.Bytes.find('\n', At);
    if (End == std::string::npos) End = File.Bytes.size();
    if (File.Bytes.compare(At, Prefix.size(), Prefix) == 0) return File.Bytes.substr(At + Prefix.size(), End - At - Prefix.size());
    At = End + 1;
  }
  return {};
}

// Fills maker, model and serial number of the node named Name (ttyUSB0):
// udev's database first (its names come from the USB ids' database), then
// the USB device's own strings in sysfs.
void Describe(TSerialDevice& Device, const std::string& Name, const TDeviceTree& Tree) {
  const std::string ClassEntry = Tree.Sys + "/class/tty/" + Name;
  const std::string Numbers = FirstLine(ClassEntry + "/dev");
  if (!Numbers.empty()) {
    const std::string Database = Tree.UdevData + "/c" + Numbers;
    const auto First = [&](std::initializer_list<const char*> Keys) {
      for (const char* Key : Keys)
        if (std::string Value = UdevText(UdevProperty(Database, Key)); !Value.empty()) return Value;
      return std::string();
    };
    Device.Maker = First({"ID_VENDOR_FROM_DATABASE", "ID_VENDOR_ENC", "ID_VENDOR"});
    Device.Model = First({"ID_MODEL_FROM_DATABASE", "ID_MODEL_ENC", "ID_MODEL"});
    Device.Serial = UdevProperty(Database, "ID_SERIAL_SHORT");
  }
  // The USB device is the nearest folder above the tty's that has USB ids.
  std::error_code Error;
  fs::path Folder = fs::canonical(ClassEntry + "/device", Error);
  for (int Up = 0; !Error && Up < 8 && Folder.has_relative_path(); ++Up, Folder = Folder.parent_path()) {
    if (!fs::exists(Folder / "idVendor", Error)) continue;
    if (Device.Maker.empty()) Device.Maker = FirstLine((Folder / "manufacturer").string());
    if (Device.Model.empty()) Device.Model = FirstLine((Folder / "product").string());
    if (Device.Serial.empty()) Device.Serial = FirstLine((Folder / "serial").string());
    break;
  }
}

// A ttyS node has a UART behind it when the kernel found one: its type is not
// 0 (no UART, the port only reserved).
bool UartPresent(const std::string& Name, const TDeviceTree& Tree) {
  const std::string Type = FirstLine(Tree.Sys + "/class/tty/" + Name + "/type");
  return !Type.empty() && Type != "0";
}

std::string BaseName(const std::string& Path) { return fs::path(Path).filename().string(); }

}  // namespace

std::string UdevText(const std::string& Value) {
  std::string Text;
  for (size_t I = 0; I < Value.size(); ++I) {
    if (Value[I] == '\\' && I + 3 < Value.size() && Value[I + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(Value[I + 2])) &&
        std::isxdigit(static_cast<unsigned char>(Value[I + 3]))) {
      Text += static_cast<char>(std::stoi(Value.substr(I + 2, 2), nullptr, 16));
      I += 3;
    } else {
      Text += Value[I] == '_' ? ' ' : Value[I];
    }
  }
  // Blanks that padded a fixed-width USB string.
  const size_t First = Text.find_first_not_of(' ');
  if (First == std::string::npos) return {};
  return Text.substr(First, Text.find_last_not_of(' ') - First + 1);
}

std::vector<TSerialDevice> ListSerialDevices(const TDeviceTree& Tree) {
  std::vector<TSerialDevice> Devices;
  std::set<std::string> Named;  // the nodes a stable name leads to
  const std::string ById = Tree.Dev + "/serial/by-id";
  for (const std::string& Entry : Entries(ById)) {
    TSerialDevice Device;
    Device.Path = ById + "/" + Entry;
    Device.Node = ResolveDevice(Device.Path).Node;
    std::error_code Error;
    if (Device.Node.empty() || !fs::exists(Device.Node, Error)) continue;  // left behind by a gone adapter
    Describe(Device, BaseName(Device.Node), Tree);
    Device.Ready = DeviceReady(Device.Path);
    Named.insert(Device.Node);
    Devices.push_back(std::move(Device));
  }
  const std::vector<std::string> Nodes = Entries(Tree.Dev);
  for (const std::string Family : NodeFamilies) {
    std::vector<std::pair<int, std::string>> Found;
    for (const std::string& Name : Nodes)
      if (int Number = NodeNumber(Name, Family); Number >= 0) Found.emplace_back(Number, Name);
    std::sort(Found.begin(), Found.end());
    for (const auto& [Number, Name] : Found) {
      TSerialDevice Device;
      Device.Path = Tree.Dev + "/" + Name;
      Device.Node = ResolveDevice(Device.Path).Node;
      if (Device.Node.empty()) Device.Node = Device.Path;
      if (Named.count(Device.Node) || Named.count(Device.Path)) continue;
      if (Family == std::string("ttyS") && !UartPresent(Name, Tree)) continue;
      Describe(Device, Name, Tree);
      Device.Ready = DeviceReady(Device.Path);
      Devices.push_back(std::move(Device));
    }
  }
  return Devices;
}

std::string SerialDeviceDetails(const TSerialDevice& Device) {
  std::string Details = Device.Maker;
  if (!Device.Model.empty()) Details += (Details.empty() ? "" : " ") + Device.Model;
  if (!Device.Serial.empty()) Details += (Details.empty() ? "serial " : ", serial ") + Device.Serial;
  return Details;
}

}  // namespace quillan
