// Session control: "Run!" arms the retry timer and makes a start attempt, each
// attempt brings up what is not up yet (settings, listening, serial port) and
// starts the session once both ends are up; "Stop" ends the session or the
// attempts. A session runs exactly while "Run!" is disabled.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "app/Unit1.h"
#include "bridge/settingsmap.h"
#include "log/record.h"
#include "log/timestamp.h"
#include "platform/journal.h"
#include "platform/serial.h"
#include "platform/timer.h"

namespace {

// The edit's value, or Fallback shown back in the edit when it is not an
// integer from Lowest to Highest. A TCP port outside 1-65535 would listen
// somewhere else than the window says; a negative delay would never send.
int EditValue(QLineEdit* Edit, int Fallback, int Lowest = INT_MIN, int Highest = INT_MAX) {
  const auto Value = EditInteger(Edit->text().toLatin1().toStdString());
  if (Value && *Value >= Lowest && *Value <= Highest) return *Value;
  Edit->setText(QString::number(Fallback));
  return Fallback;
}

int PortValue(QLineEdit* Edit) { return EditValue(Edit, DefaultServerPort, 1, 65535); }

// The words under "Can't open COM<n>": the device and the system's reason,
// with the usual remedy when the reason is a missing permission.
std::string SerialOpenAdvice(std::string Failure) {
  const std::string Prefix = "Cannot open ";
  if (Failure.rfind(Prefix, 0) == 0) Failure.erase(0, Prefix.size());
  if (Failure.find(std::strerror(EACCES)) != std::string::npos) Failure += " - is your user in the dialout group?";
  return Failure;
}

// The line and session settings; they cannot change while a session runs.
std::array<QWidget*, 11> SettingControls(const TForm1& Form) {
  return {Form.RadioGroup1, Form.RadioGroup2, Form.RadioGroup3, Form.RadioGroup4, Form.CBTDMA,    Form.CBSTB,
          Form.CBFLC,       Form.CBBS,        Form.ServerPortEdit, Form.Edit1,    Form.Edit2};
}

}  // namespace

void TForm1::BitBtn1Click() {
  Bridge.NullDevice = RadioGroup4->currentIndex() == NullDeviceIndex;
  Label7->setText(QStringLiteral("Connecting..."));
  Button1->setEnabled(false);
  Button2->setEnabled(false);
  BitBtn3->setEnabled(true);
  ReconTimer->SetEnabled(true);
  // A failed listen ends here with SilentAbort; the list is then not rebuilt.
  ReconTimerTimer();
  CLS->clear();
  if (Server->Clients->Count() >= 1) VypisKlienty(TClientListMode::Refresh);
}

// One start attempt; each step runs only when its part is not up yet, so an
// attempt after a lost port re-opens just the port.
void TForm1::ReconTimerTimer() {
  if (!Server->Listen() || !Bridge.PortOpen) TakeGatheringSettings();

  if (!Server->Listen()) {
    Server->SetPort(uint16_t(PortValue(ServerPortEdit)));
    // A failure is reported through ServerError, which ends the attempt.
    Server->SetListen(true);
    if (!Server->Listen()) return;
  }

  if (!Bridge.PortOpen && !OpenSerialDevice()) return;

  if (Server->Listen() && Bridge.PortOpen) BeginSession();
}

// The edit boxes and the access mode as the coming session uses them.
void TForm1::TakeGatheringSettings() {
  Bridge.MaxLengthKB = EditValue(Edit2, DefaultMaxLengthKB);
  Bridge.TdmaSlot = TdmaSlotForIndex(CBTDMA->currentIndex(), Bridge.TdmaSlot);
  TXTimer->SetInterval(TxIntervalForSlot(Bridge.TdmaSlot));
  Timer1->SetInterval(EditValue(Edit1, DefaultMinDelayMs, 0));
}

// Opens the selected device (or takes the "(Null)" device); false when it
// cannot be opened, which is counted and shown under "Last:".
bool TForm1::OpenSerialDevice() {
  ApplySerialSettings(*VaComm1, {RadioGroup2->currentIndex(), RadioGroup3->currentIndex(), CBSTB->currentIndex(),
                                 CBFLC->currentIndex(), CBBS->currentIndex(), RadioGroup1->currentIndex()});
  const int Index = RadioGroup4->currentIndex();
  Bridge.NullDevice = Index == NullDeviceIndex;
  VaComm1->PortNum = PortNumForIndex(Index);
  VaComm1->DeviceName = DeviceNameForIndex(Index);
  if (Bridge.NullDevice) {
    Bridge.PortOpen = true;
    const std::string Record = TextRecord("Device selected is 'Null'", NowStamp());
    LogniText(Record);
    JournalRecord(TPriority::Info, Record);
    return true;
  }
  try {
    VaComm1->Open();  // OnOpen sets PortOpen
  } catch (const SilentAbort&) {
    throw;
  } catch (const std::exception& Failure) {
    Bridge.PortOpen = false;
    ++Bridge.ErrorCount;
    ShowErrorCount();
    Label21->SetValue(QStringLiteral("Can't open ") + RadioGroup4->currentText(),
                      QString::fromLocal8Bit(SerialOpenAdvice(Failure.what())));
    JournalRecord(TPriority::Error, "Can't open " + RadioGroup4->currentText().toStdString() + " - " + Failure.what());
    return false;
  }
  return true;
}

// Both ports are up: the session runs from here, with fresh counters.
void TForm1::BeginSession() {
  OpenLogFile();
  Label7->setText(QStringLiteral("Server running"));
  JournalRecord(TPriority::Info, "Session started: port " + ServerPortEdit->text().toStdString() + ", " +
                                     RadioGroup4->currentText().toStdString());
  ReconTimer->SetEnabled(false);
  Timer1->SetEnabled(true);
  BitBtn1->setEnabled(false);
  for (QWidget* Setting : SettingControls(*this)) Setting->setEnabled(false);
  Bridge.RxBytes = 0;
  Bridge.TxBytes = 0;
  ShowTxBytes();
  ShowRxBytes();
  Label15->SetValue(QStringLiteral("0"));
  SetStampStyle(TStampStyle::Long);
  Label19->setText(QString::fromStdString(NowStamp()));
  Bridge.ErrorCount = 0;
  ShowErrorCount();
  Label21->SetValue(QString());
  Bridge.RxLengthHistory = {1, 1, 1};
  Bridge.Gathering.Reset();
}

void TForm1::BitBtn3Click() {
  if (!BitBtn1->isEnabled()) JournalRecord(TPriority::Info, "Session stopped");
  Label7->setText(QStringLiteral("Idle"));
  ReconTimer->SetEnabled(false);
  Button1->setEnabled(true);
  Button2->setEnabled(true);
  for (QWidget* Setting : SettingControls(*this)) Setting->setEnabled(true);
  BitBtn1->setEnabled(true);
  BitBtn3->setEnabled(false);
  Timer1->SetEnabled(false);
  // "Stop" always completes: failures while closing are ignored.
  try {
    CloseLogFile();
  } catch (...) {
  }
  if (Bridge.NullDevice) {
    Bridge.PortOpen = false;
  } else {
    try {
      VaComm1->Close();  // OnClose clears PortOpen
    } catch (...) {
    }
  }
}

void TForm1::VaComm1Open() {
  Bridge.PortOpen = true;
  const std::string Record = TextRecord("COM port opened", NowStamp());
  LogniText(Record);
  JournalRecord(TPriority::Info, Record);
}

void TForm1::VaComm1Close() {
  Bridge.PortOpen = false;
  // A port lost during a session is re-opened by the retry timer.
  if (SessionRunning()) {
    JournalRecord(TPriority::Warning, RadioGroup4->currentText().toStdString() + " lost, trying again every 20 s");
    ReconTimer->SetEnabled(true);
  }
}

void TForm1::ServerPortEditChange() {
  if (ServerPortEdit->text() == QString::number(Server->Port())) return;
  if (Server->Listen()) Server->SetListen(false);
  Server->SetPort(uint16_t(PortValue(ServerPortEdit)));
  CLS->clear();
}

bool TForm1::SessionRunning() const { return !BitBtn1->isEnabled(); }
