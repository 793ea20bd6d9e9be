#include "bridge/settingsmap.h"

#include <climits>
#include <cmath>

#include "platform/inifile.h"
#include "platform/serial.h"

namespace {

// Each row: the item the window shows, and the setting its index chooses.
template <class T>
struct TRow {
  const char* Item;
  T Value;
};

constexpr TRow<int32_t> TdmaRows[] = {{"(None)", NoAccessModeSlot}, {"Strictly 1", StrictlyOneSlot},
                                      {"Strictly 1i", StrictlyOneSlot}, {"0.1 sec.", 100},
                                      {"0.2 sec.", 200},                {"0.5 sec.", 500},
                                      {"1.0 sec.", 1000},               {"2.0 sec.", 2000},
                                      {"5.0 sec.", 5000},               {"RDS", RdsSlot}};
static_assert(TdmaRows[StrictlyOneInformedIndex].Value == StrictlyOneSlot);

constexpr TRow<TParity> ParityRows[] = {
    {"Even", paEven}, {"Odd", paOdd}, {"None", paNone}, {"Mark", paMark}, {"Space", paSpace}};
constexpr TRow<TDatabits> DatabitsRows[] = {{"4", db4}, {"5", db5}, {"6", db6}, {"7", db7}, {"8", db8}};
constexpr TRow<TStopbits> StopbitsRows[] = {{"1", sb1}, {"1.5", sb15}, {"2", sb2}};
constexpr TRow<TBaudrate> BaudrateRows[] = {
    {"110", br110},     {"300", br300},       {"600", br600},       {"1200", br1200},     {"2400", br2400},
    {"4800", br4800},   {"9600", br9600},     {"14400", br14400},   {"19200", br19200},   {"38400", br38400},
    {"56000", br56000}, {"57600", br57600},   {"115200", br115200}, {"128000", br128000}, {"256000", br256000},
    // Added after the last rate, so the positions saved before keep their rates.
    {"230400", br230400}, {"460800", br460800}, {"921600", br921600}};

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
  std::vector<std::string> Result;
  for (const TRow<T>& Row : Rows) Result.emplace_back(Row.Item);
  return Result;
}

template <class T, size_t N>
bool Pick(const TRow<T> (&Rows)[N], int Index, T& Target) {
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
  return {};
}
int32_t TdmaSlotForIndex(int Index, int32_t Current) {
  int32_t Slot = Current;
  Pick(TdmaRows, Index, Slot);
  return Slot;
}

int TxIntervalForSlot(int32_t Slot) { return Slot >= MinTxInterval ? Slot : MinTxInterval; }

int WriteBufferSize(int Index) {
  const double Size = 1024.0 * std::pow(2.0, double(Index));
  if (Size >= double(INT_MAX)) return INT_MAX;
  return int(Size);
}

void ApplySerialSettings(TVaComm& Comm, const TSerialChoice& Choice) {
  Pick(ParityRows, Choice.Parity, Comm.Parity);
  Pick(DatabitsRows, Choice.Databits, Comm.Databits);
  Pick(StopbitsRows, Choice.Stopbits, Comm.Stopbits);
  TFlowFlags Flow{};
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

std::string DeviceNameForIndex(int Index) { return PortNumForIndex(Index) <= 9 ? "COM%d" : "\\\\.\\COM%d"; }

std::string LineSettingsText(const TVaComm& Comm) {
  std::string Text = std::to_string(static_cast<int>(Comm.Baudrate)) + " ";
  for (const auto& Row : DatabitsRows)
    if (Row.Value == Comm.Databits) Text += Row.Item;
  switch (Comm.Parity) {
    case paNone: Text += 'N'; break;
    case paOdd: Text += 'O'; break;
    case paEven: Text += 'E'; break;
    case paMark: Text += 'M'; break;
    case paSpace: Text += 'S'; break;
  }
  for (const auto& Row : StopbitsRows)
    if (Row.Value == Comm.Stopbits) Text += Row.Item;
  const TVaCommFlowControl& Flow = Comm.FlowControl;
  for (const auto& Row : FlowRows) {
    const TFlowFlags& F = Row.Value;
    if (F.OutCtsFlow == Flow.OutCtsFlow && F.OutDsrFlow == Flow.OutDsrFlow && F.XonXoffIn == Flow.XonXoffIn &&
        F.XonXoffOut == Flow.XonXoffOut && (F.OutCtsFlow || F.OutDsrFlow || F.XonXoffIn))
      Text += std::string(", flow control ") + Row.Item;
  }
  return Text;
}

std::optional<int> EditInteger(const std::string& Text) {
  int Value = 0;
  if (!ProfileToInt(Text, Value)) return std::nullopt;
  return Value;
}

std::optional<bool> LineLevelSetting(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  const size_t Last = Text.find_last_not_of(" \t");
  std::string Word = First == std::string::npos ? std::string() : Text.substr(First, Last - First + 1);
  for (char& C : Word) C = static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
  if (Word == "on" || Word == "1") return true;
  if (Word == "off" || Word == "0") return false;
  return std::nullopt;
}
