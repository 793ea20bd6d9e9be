#pragma once
// The device behind a "COM Port" item, as the window shows and changes it:
// the tooltip words, the menu line of a device found, a path typed in, and
// the write of the choice to the settings file's [Ports] at once.

#include <map>
#include <string>

namespace quillan {

struct TSerialDevice;

// "COM1 opens /dev/ttyS0", "COM2 opens /dev/serial/by-id/usb-... ->
// /dev/ttyUSB0", "COM3 opens /dev/ttyUSB3 (not present)"; for "(Null)",
// that it opens no device. Links are followed now.
std::string ComPortTip(int Index, const std::map<std::string, std::string>& Ports);

// A device's line in the menu: its path, where a stable name leads, what is
// known of it, and a note when this user may not open it.
std::string DeviceMenuText(const TSerialDevice& Device);

// A path typed in for an item: blanks around it dropped; a bare node name
// ("ttyUSB0") is taken from /dev. False, with the reason in Why, for an
// empty text, one with control characters, or a relative path.
bool TypedDevicePath(const std::string& Text, std::string& Path, std::string& Why);

// Writes Item = Device under [Ports] of the settings file at SettingsPath,
// keeping every other section, key and comment. Throws when the file cannot
// be written; the old file then stays whole.
void SavePortDevice(const std::string& SettingsPath, const std::string& Item, const std::string& Device);

}  // namespace quillan
