#include "bridge/settingsmap.h"

#include <array>
#include <climits>
#include <cmath>

#include "platform/inifile.h"
#include "platform/serial.h"

namespace {

// By "TDMA" list index: "(None)", "Strictly 1", "Strictly 1i", "0.1 sec." ...
// "5.0 sec.", "RDS".
constexpr std::array<int32_t, 10> TdmaSlots = {NoAccessModeSlot, StrictlyOneSlot, StrictlyOneSlot, 100, 200, 500,
                                               1000,             2000,            5000,            RdsSlot};

constexpr std::array<TParity, 5> Parities = {paEven, paOdd, paNone, paMark, paSpace};
constexpr std::array<TDatabits, 5> DatabitsList = {db4, db5, db6, db7, db8};
constexpr std::array<TStopbits, 3> StopbitsList = {sb1, sb15, sb2};
constexpr std::array<TBaudrate, 15> Baudrates = {br110,   br300,   br600,   br1200,   br2400,
                                                 br4800,  br9600,  br14400, br19200,  br38400,
                                                 br56000, br57600, br115200, br128000, br256000};

struct TFlowFlags {
  bool OutCtsFlow, OutDsrFlow, XonXoffIn, XonXoffOut;
};
// "None", "CTS", "DSR", "CTS+DSR", "Xon/Xoff".
constexpr std::array<TFlowFlags, 5> FlowRows = {{{false, false, false, false},
                                                 {true, false, false, false},
                                                 {false, true, false, false},
                                                 {true, true, false, false},
                                                 {false, false, true, true}}};

template <class T, size_t N>
bool Pick(const std::array<T, N>& Table, int Index, T& Target) {
  if (Index < 0 || size_t(Index) >= N) return false;
  Target = Table[size_t(Index)];
  return true;
}

}  // namespace

int32_t TdmaSlotForIndex(int Index, int32_t Current) {
  int32_t Slot = Current;
  Pick(TdmaSlots, Index, Slot);
  return Slot;
}

int TxIntervalForSlot(int32_t Slot) { return Slot >= MinTxInterval ? Slot : MinTxInterval; }

int WriteBufferSize(int Index) {
  const double Size = 1024.0 * std::pow(2.0, double(Index));
  if (Size >= double(INT_MAX)) return INT_MAX;
  return int(Size);
}

void ApplySerialSettings(TVaComm& Comm, const TSerialChoice& Choice) {
  Pick(Parities, Choice.Parity, Comm.Parity);
  Pick(DatabitsList, Choice.Databits, Comm.Databits);
  Pick(StopbitsList, Choice.Stopbits, Comm.Stopbits);
  TFlowFlags Flow{};
  if (Pick(FlowRows, Choice.FlowControl, Flow)) {
    Comm.FlowControl.OutCtsFlow = Flow.OutCtsFlow;
    Comm.FlowControl.OutDsrFlow = Flow.OutDsrFlow;
    Comm.FlowControl.XonXoffIn = Flow.XonXoffIn;
    Comm.FlowControl.XonXoffOut = Flow.XonXoffOut;
  }
  Comm.Buffers.WriteSize = WriteBufferSize(Choice.TxBufferSize);
  Pick(Baudrates, Choice.Baudrate, Comm.Baudrate);
}

int PortNumForIndex(int Index) { return Index + 1; }

std::string DeviceNameForIndex(int Index) { return PortNumForIndex(Index) <= 9 ? "COM%d" : "\\\\.\\COM%d"; }

std::optional<int> EditInteger(const std::string& Text) {
  int Value = 0;
  if (!ProfileToInt(Text, Value)) return std::nullopt;
  return Value;
}
