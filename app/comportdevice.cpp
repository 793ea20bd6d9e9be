/*
 * Builds the texts and checks behind a "COM Port" item's device: what an item opens, a found
 * device's menu line, a typed path checked, and one [Ports] key written.
 */
#include "app/comportdevice.h"

#include <algorithm>

#include "bridge/bridgesettings.h"
#include "bridge/constants.h"
#include "platform/devicename.h"
#include "platform/inifile.h"
#include "platform/serial.h"
#include "platform/serialdevices.h"

namespace quillan {

std::string ComPortTip(int Index, const std::map<std::string, std::string>& Ports) {
  if (Index == NullDeviceIndex) return "(Null) opens no device: what clients send is dropped";
  const std::string Item = ComPortItem(Index);
  // An index that names no item gets an empty tip.
  if (Item.empty()) return {};
  const TDeviceNames Names = ResolveDevice(ItemDevicePath(Item, Ports));
  return Item + " opens " + DescribeDevice(Names) + (Names.Node.empty() ? " (not present)" : "");
}

std::string DeviceMenuText(const TSerialDevice& Device) {
  std::string Text = Device.Path;
  // The node shows only when it differs, as in "/dev/serial/by-id/x -> /dev/ttyUSB0"; a plain
  // /dev/ttyS0 stands alone.
  if (!Device.Node.empty() && Device.Node != Device.Path) Text += " -> " + Device.Node;
  if (const std::string Details = SerialDeviceDetails(Device); !Details.empty()) Text += "  (" + Details + ")";
  if (!Device.Ready) Text += "  - no access";
  return Text;
}

bool TypedDevicePath(const std::string& Text, std::string& Path, std::string& Why) {
  const auto Blank = [](char C) { return C == ' ' || C == '\t'; };
  const auto First = std::find_if_not(Text.begin(), Text.end(), Blank);
  // base() points one past the last non-blank; for an all-blank text First meets or passes Last,
  // hence the First < Last guard.
  const auto Last = std::find_if_not(Text.rbegin(), Text.rend(), Blank).base();
  const std::string Trimmed = First < Last ? std::string(First, Last) : std::string();
  if (Trimmed.empty()) {
    Why = "no path given";
    return false;
  }
  // Control bytes and DEL are refused; bytes from 0x80 up pass, so UTF-8 names are kept.
  if (std::any_of(Trimmed.begin(), Trimmed.end(), [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7f; })) {
    Why = "a device path is one line of printable characters";
    return false;
  }
  // A bare name such as "ttyUSB0" becomes "/dev/ttyUSB0".
  if (Trimmed.find('/') == std::string::npos) {
    Path = "/dev/" + Trimmed;
    return true;
  }
  // Any other text with a slash must be absolute: "dev/ttyUSB0" is refused.
  if (Trimmed[0] != '/') {
    Why = "give the whole path, such as /dev/ttyUSB0";
    return false;
  }
  Path = Trimmed;
  return true;
}

void SavePortDevice(const std::string& SettingsPath, const std::string& Item, const std::string& Device) {
  TIniFile Ini(SettingsPath);
  // A read drops one pair of quotes around a value: a path that begins with
  // a quote is written inside a pair of its own, so it reads back whole.
  const bool Quoted = !Device.empty() && (Device.front() == '"' || Device.front() == '\'');
  Ini.WriteString("Ports", Item, Quoted ? "\"" + Device + "\"" : Device);
  Ini.UpdateFile();
}

}  // namespace quillan
