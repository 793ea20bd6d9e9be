/*
 * Maps the window's drop-down indexes to session settings and back to text. Each list is a table
 * of rows pairing the item shown with the value its index selects, so ChoiceItems and the Pick
 * lookups read the same rows. ApplySerialSettings copies picked values into a TSerialPort, and
 * LineSettingsText walks the same tables in reverse to describe the port. The remaining helpers
 * are independent conversions: TDMA slot, timer interval, buffer size, port naming, and parsing of
 * edit and line-level text.
 */
#include "bridge/settingsmap.h"

#include <climits>
#include <cmath>

#include "platform/inifile.h"
#include "platform/serial.h"

namespace quillan {

namespace {

// Each row: the item the window shows, and the setting its index chooses.
template <class T>
struct TRow {
  // Shown text; its position in the array is the list index that selects Value.
  const char* Item;
  T Value;
};

// Two items share StrictlyOneSlot, so an index cannot be recovered from the value alone.
constexpr TRow<int32_t> TdmaRows[] = {{"(None)", NoAccessModeSlot}, {"Strictly 1", StrictlyOneSlot},
                                      {"Strictly 1i", StrictlyOneSlot}, {"0.1 sec.", 100},
                                      {"0.2 sec.", 200},                {"0.5 sec.", 500},
                                      {"1.0 sec.", 1000},               {"2.0 sec.", 2000},
                                      {"5.0 sec.", 5000},               {"RDS", RdsSlot}};
// If the rows are reordered so that StrictlyOneInformedIndex no longer lands on a StrictlyOneSlot
// row, the build fails.
static_assert(TdmaRows[StrictlyOneInformedIndex].Value == StrictlyOneSlot);

constexpr TRow<TParity> ParityRows[] = {
    {"Even", TParity::Even}, {"Odd", TParity::Odd}, {"None", TParity::None}, {"Mark", TParity::Mark}, {"Space", TParity::Space}};
constexpr TRow<TDataBits> DatabitsRows[] = {{"4", TDataBits::Four}, {"5", TDataBits::Five}, {"6", TDataBits::Six}, {"7", TDataBits::Seven}, {"8", TDataBits::Eight}};
constexpr TRow<TStopBits> StopbitsRows[] = {{"1", TStopBits::One}, {"1.5", TStopBits::OneAndHalf}, {"2", TStopBits::Two}};
constexpr TRow<int> BaudrateRows[] = {
    {"110", 110},     {"300", 300},       {"600", 600},       {"1200", 1200},     {"2400", 2400},
    {"4800", 4800},   {"9600", 9600},     {"14400", 14400},   {"19200", 19200},   {"38400", 38400},
    {"56000", 56000}, {"57600", 57600},   {"115200", 115200}, {"128000", 128000}, {"256000", 256000},
    // Added after the last rate, so the positions saved before keep their rates.
    {"230400", 230400}, {"460800", 460800}, {"921600", 921600}};

// Mirrors the four flags of the port's flow control, which ApplySerialSettings copies and
// LineSettingsText compares.
struct TFlowFlags {
  bool OutCtsFlow, OutDsrFlow, XonXoffIn, XonXoffOut;
};
constexpr TRow<TFlowFlags> FlowRows[] = {{"None", {false, false, false, false}},
                                         {"CTS", {true, false, false, false}},
                                         {"DSR", {false, true, false, false}},
                                         {"CTS+DSR", {true, true, false, false}},
                                         {"Xon/Xoff", {false, false, true, true}}};

// The write buffer size is computed from the index (WriteBufferSize); the
// rows only name the sizes.
constexpr TRow<int> TxBufferRows[] = {{"1 kB", 0},   {"2 kB", 1},   {"4 kB", 2},   {"8 kB", 3},  {"16 kB", 4},
                                      {"32 kB", 5},  {"64 kB", 6},  {"128 kB", 7}, {"256 kB", 8}, {"512 kB", 9},
                                      {"1 MB", 10},  {"2 MB", 11},  {"4 MB", 12}};

template <class T, size_t N>
std::vector<std::string> Items(const TRow<T> (&Rows)[N]) {
  // Item strings in row order, so list index N shows Rows[N].Item.
  std::vector<std::string> Result;
  for (const TRow<T>& Row : Rows) Result.emplace_back(Row.Item);
  return Result;
}

template <class T, size_t N>
bool Pick(const TRow<T> (&Rows)[N], int Index, T& Target) {
  // An out-of-range index, including -1 for no choice, returns false and leaves Target untouched;
  // callers rely on this to keep the previous value.
  if (Index < 0 || size_t(Index) >= N) return false;
  Target = Rows[size_t(Index)].Value;
  return true;
}

}  // namespace

std::vector<std::string> ChoiceItems(TChoiceList List) {
  switch (List) {
    case TChoiceList::Baudrate: return Items(BaudrateRows);
    case TChoiceList::Databits: return Items(DatabitsRows);
    case TChoiceList::Parity: return Items(ParityRows);
    case TChoiceList::Stopbits: return Items(StopbitsRows);
    case TChoiceList::FlowControl: return Items(FlowRows);
    case TChoiceList::TxBufferSize: return Items(TxBufferRows);
    case TChoiceList::Tdma: return Items(TdmaRows);
  }
  // Reached only for a value outside the enumerators; yields an empty list.
  return {};
}
int32_t TdmaSlotForIndex(int Index, int32_t Current) {
  int32_t Slot = Current;
  // The result is ignored on purpose: an unknown index leaves Slot at Current.
  Pick(TdmaRows, Index, Slot);
  return Slot;
}

int TxIntervalForSlot(int32_t Slot) { return Slot >= MinTxInterval ? Slot : MinTxInterval; }

int WriteBufferSize(int Index) {
  // Index 3 gives 1024 * 8 = 8192, matching the "8 kB" row; index 12 gives 4194304 ("4 MB").
  const double Size = 1024.0 * std::pow(2.0, double(Index));
  // From index 21 on, 2^31 KiB-scaled sizes exceed int, so the result is clamped to INT_MAX.
  if (Size >= double(INT_MAX)) return INT_MAX;
  return int(Size);
}

void ApplySerialSettings(TSerialPort& Comm, const TSerialChoice& Choice) {
  Pick(ParityRows, Choice.Parity, Comm.Parity);
  Pick(DatabitsRows, Choice.Databits, Comm.Databits);
  Pick(StopbitsRows, Choice.Stopbits, Comm.Stopbits);
  TFlowFlags Flow{};
  // Flags are copied only for a listed row, so an unknown index leaves all four as they were.
  if (Pick(FlowRows, Choice.FlowControl, Flow)) {
    Comm.FlowControl.OutCtsFlow = Flow.OutCtsFlow;
    Comm.FlowControl.OutDsrFlow = Flow.OutDsrFlow;
    Comm.FlowControl.XonXoffIn = Flow.XonXoffIn;
    Comm.FlowControl.XonXoffOut = Flow.XonXoffOut;
  }
  Comm.Buffers.WriteSize = WriteBufferSize(Choice.TxBufferSize);
  Pick(BaudrateRows, Choice.Baudrate, Comm.Baudrate);
}

int PortNumForIndex(int Index) { return Index + 1; }

// Index 8 gives port 9 and the plain "COM%d" pattern; index 9 gives port 10 and the "\\.\COM%d"
// form.
std::string DeviceNameForIndex(int Index) { return PortNumForIndex(Index) <= 9 ? "COM%d" : "\\\\.\\COM%d"; }

std::string LineSettingsText(const TSerialPort& Comm) {
  std::string Text = std::to_string(static_cast<int>(Comm.Baudrate)) + " ";
  // Appends the row's item, such as "8", for the matching data-bit value; a value without a row
  // adds nothing.
  for (const auto& Row : DatabitsRows)
    if (Row.Value == Comm.Databits) Text += Row.Item;
  switch (Comm.Parity) {
    case TParity::None: Text += 'N'; break;
    case TParity::Odd: Text += 'O'; break;
    case TParity::Even: Text += 'E'; break;
    case TParity::Mark: Text += 'M'; break;
    case TParity::Space: Text += 'S'; break;
  }
  for (const auto& Row : StopbitsRows)
    if (Row.Value == Comm.Stopbits) Text += Row.Item;
  const TSerialFlowControl& Flow = Comm.FlowControl;
  for (const auto& Row : FlowRows) {
    const TFlowFlags& F = Row.Value;
    // The last test skips the all-false "None" row, so no flow text is appended without flow
    // control. A flag mix not present in the table, such as XonXoffIn alone, also adds nothing.
    // Example: 115200 baud, Eight, None and One with no flags gives "115200 8N1".
    if (F.OutCtsFlow == Flow.OutCtsFlow && F.OutDsrFlow == Flow.OutDsrFlow && F.XonXoffIn == Flow.XonXoffIn &&
        F.XonXoffOut == Flow.XonXoffOut && (F.OutCtsFlow || F.OutDsrFlow || F.XonXoffIn))
      Text += std::string(", flow control ") + Row.Item;
  }
  return Text;
}

std::optional<int> EditInteger(const std::string& Text) {
  int Value = 0;
  // Value is returned only when the conversion reports success.
  if (!ProfileToInt(Text, Value)) return std::nullopt;
  return Value;
}

std::optional<bool> LineLevelSetting(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  const size_t Last = Text.find_last_not_of(" \t");
  // Trims only spaces and tabs; for blank or empty text First is npos, so Word stays empty and the
  // result is nullopt.
  std::string Word = First == std::string::npos ? std::string() : Text.substr(First, Last - First + 1);
  // ASCII-only lowercasing, so " ON\t" becomes "on" and returns true.
  for (char& C : Word) C = static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
  if (Word == "on" || Word == "1") return true;
  if (Word == "off" || Word == "0") return false;
  return std::nullopt;
}

}  // namespace quillan
