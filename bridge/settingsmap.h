#pragma once
// The session's settings as plain values: the access-mode codes, the transmit
// interval, the serial line settings chosen by list index, the device naming
// of the "COM Port" list and the parsing of the edits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/constants.h"

namespace quillan {

class TSerialPort;

// The drop-down lists whose index chooses a setting. Their items come from the
// same tables that map an index to its setting, so the window's lists and the
// settings cannot drift apart.
enum class TChoiceList { Baudrate, Databits, Parity, Stopbits, FlowControl, TxBufferSize, Tdma };

// The items of List in index order, as the window shows them.
std::vector<std::string> ChoiceItems(TChoiceList List);

// TdmaSlot for a "TDMA" list index; an index outside the list keeps Current.
int32_t TdmaSlotForIndex(int Index, int32_t Current);

// The transmit timer's interval: the slot, but never under MinTxInterval.
int TxIntervalForSlot(int32_t Slot);

// Indexes of the serial settings lists as the window shows them (-1: none).
struct TSerialChoice {
  int Parity = -1;
  int Databits = -1;
  int Stopbits = -1;
  int FlowControl = -1;
  int TxBufferSize = -1;
  int Baudrate = -1;
};

// Writes the chosen settings into the component in this order: parity, data
// bits, stop bits, the four flow-control flags, write buffer size, baud rate.
// A setting whose index lies outside its list keeps its previous value; the
// write buffer size is 1024 * 2^index for any index.
void ApplySerialSettings(TSerialPort& Comm, const TSerialChoice& Choice);

// Write buffer size for a "Tx Buffer Size" index: 1024 * 2^Index, computed in
// floating point and truncated (kept within the int range).
int WriteBufferSize(int Index);

// The device-name pattern and port number for a "COM Port" index: "COM%d"
// up to port 9, "\\.\COM%d" from port 10 on (and for "(Null)").
int PortNumForIndex(int Index);
std::string DeviceNameForIndex(int Index);

// An edit's text as a whole integer (optional sign, decimal, or 0x hex);
// nothing when it does not convert.
std::optional<int> EditInteger(const std::string& Text);

// The line settings the component opens with, as people write them:
// "115200 8N1" (rate, data bits, parity N/E/O/M/S, stop bits 1, 1.5 or 2),
// followed by ", flow control CTS" (DSR, CTS+DSR, Xon/Xoff) when there is
// flow control.
std::string LineSettingsText(const TSerialPort& Comm);

// A line level key of the settings file (DTR=, RTS=): "on" or "1" sets the
// line, "off" or "0" clears it (any case, blanks around ignored); an empty,
// missing or other value leaves the line as the port's open sets it.
std::optional<bool> LineLevelSetting(const std::string& Text);

}  // namespace quillan
