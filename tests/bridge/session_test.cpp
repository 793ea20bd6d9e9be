// Session control: the Idle / Connecting / Running states and their
// controls, start attempts that retry, the settings that reach the serial
// component, "(Null)", a port lost and re-opened during a session, and the
// "Server Port" edit.

#include <QCheckBox>
#include <QFileInfo>

#include "bridge/settingsmap.h"
#include "log/timestamp.h"
#include "tests/bridge/form_fixture.h"
#include "tests/support/files.h"

namespace {

class SessionTest : public TFormFixture {
protected:
  // "COM3" names a device that does not exist.
  void UseMissingCom3() {
    Form.VaComm1->Ports["COM3"] = Temp.File("no-such-tty");
    Form.RadioGroup4->setCurrentIndex(2);
  }
  QString Errors() const { return Form.Label20->Value(); }
  QString Last() const { return Form.Label21->Value(); }
  QString Status() const { return Form.Label7->text(); }

  std::vector<QWidget*> Settings() const {
    return {Form.RadioGroup1, Form.RadioGroup2, Form.RadioGroup3, Form.RadioGroup4, Form.CBTDMA,   Form.CBSTB,
            Form.CBFLC,       Form.CBBS,        Form.ServerPortEdit, Form.Edit1,    Form.Edit2};
  }
};

// --- The state table ---

enum class TPath { Created, RunFails, RunSucceeds, StopWhileConnecting, StopWhileRunning };

struct StateCase {
  const char* Name;
  TPath Path;
  const char* Status;
  bool Run, Stop, LogButtons, Settings, ReconTimer, Timer1;
};

class StateTableTest : public SessionTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTableTest, ControlsAndTimers) {
  const StateCase& Case = GetParam();
  switch (Case.Path) {
    case TPath::Created:
      break;
    case TPath::RunFails:
    case TPath::StopWhileConnecting:
      UseMissingCom3();
      UseFreePort();
      ASSERT_FALSE(PressRun());
      break;
    case TPath::RunSucceeds:
    case TPath::StopWhileRunning:
      ASSERT_TRUE(StartNullSession());
      break;
  }
  if (Case.Path == TPath::StopWhileConnecting || Case.Path == TPath::StopWhileRunning) Form.BitBtn3Click();

  EXPECT_EQ(Status(), Case.Status);
  EXPECT_EQ(Form.BitBtn1->isEnabled(), Case.Run);
  EXPECT_EQ(Form.SessionRunning(), !Case.Run);
  EXPECT_EQ(Form.BitBtn3->isEnabled(), Case.Stop);
  EXPECT_EQ(Form.Button1->isEnabled(), Case.LogButtons);
  EXPECT_EQ(Form.Button2->isEnabled(), Case.LogButtons);
  for (QWidget* Setting : Settings()) EXPECT_EQ(Setting->isEnabled(), Case.Settings) << Setting->objectName().toStdString();
  EXPECT_EQ(Form.ReconTimer->Enabled(), Case.ReconTimer);
  EXPECT_EQ(Form.ReconTimer->Interval(), 20000);
  EXPECT_EQ(Form.Timer1->Enabled(), Case.Timer1);
  if (Case.Path == TPath::StopWhileConnecting || Case.Path == TPath::StopWhileRunning) {
    EXPECT_FALSE(Form.Bridge.PortOpen);
    EXPECT_FALSE(Form.VaComm1->Active());
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, StateTableTest,
    ::testing::Values(
        //        name                   path                        status            Run    Stop   ...    settings recon  timer1
        StateCase{"Idle", TPath::Created, "Idle", true, false, true, true, false, false},
        StateCase{"Connecting", TPath::RunFails, "Connecting...", true, true, false, true, true, false},
        StateCase{"Running", TPath::RunSucceeds, "Server running", false, true, false, false, false, true},
        StateCase{"StopWhileConnecting", TPath::StopWhileConnecting, "Idle", true, false, true, true, false, false},
        StateCase{"StopWhileRunning", TPath::StopWhileRunning, "Idle", true, false, true, true, false, false}),
    [](const ::testing::TestParamInfo<StateCase>& Info) { return std::string(Info.param.Name); });

// --- Start attempts ---

TEST_F(SessionTest, RetriesWhileThePortCannotBeOpened) {
  UseMissingCom3();
  UseFreePort();
  ASSERT_FALSE(PressRun());
  EXPECT_EQ(Status(), "Connecting...");
  EXPECT_TRUE(Form.ReconTimer->Enabled());
  EXPECT_EQ(Form.ReconTimer->Interval(), 20000);
  EXPECT_EQ(Errors(), "1");
  EXPECT_EQ(Last(), "Can't open COM3");
  // The tooltip names the device and the system's reason.
  EXPECT_EQ(Form.Label21->ToolTip(), QString::fromStdString(Form.VaComm1->DevicePath()) + ": No such file or directory");
  EXPECT_FALSE(Form.Bridge.PortOpen);
  // The server listens already; clients may connect while attempts fail.
  EXPECT_TRUE(Form.Server->Listen());

  Form.ReconTimerTimer();  // the next tick
  EXPECT_EQ(Errors(), "2");
  EXPECT_EQ(Form.Bridge.ErrorCount, 2);
  EXPECT_EQ(Status(), "Connecting...");
  EXPECT_TRUE(Form.ReconTimer->Enabled());

  // The device appears: the next tick starts the session and clears the count.
  TFormPty Device;
  ASSERT_TRUE(Device.Ok());
  Form.VaComm1->Ports["COM3"] = Device.SlavePath();
  Form.ReconTimerTimer();
  EXPECT_TRUE(Form.SessionRunning());
  EXPECT_TRUE(Form.VaComm1->Active());
  EXPECT_EQ(Status(), "Server running");
  EXPECT_FALSE(Form.ReconTimer->Enabled());
  EXPECT_EQ(Errors(), "0");
  EXPECT_EQ(Last(), "");
  Form.BitBtn3Click();
  EXPECT_FALSE(Form.VaComm1->Active());
}

TEST_F(SessionTest, RetriesWhileTheTcpPortIsInUse) {
  TLoopbackListener Holder;
  ASSERT_TRUE(Holder.IsOpen());
  Port = Holder.Port();
  Form.ServerPortEdit->setText(QString::number(Port));
  UseNullDevice();
  ASSERT_FALSE(PressRun());
  EXPECT_FALSE(Form.Server->Listen());
  EXPECT_EQ(Status(), "Connecting...");
  EXPECT_TRUE(Form.ReconTimer->Enabled());
  EXPECT_EQ(Errors(), "1");
  EXPECT_EQ(Last(), "Port " + QString::number(Port) + " in use");
  // The attempt ended before the serial side.
  EXPECT_FALSE(Form.Bridge.PortOpen);

  Dispatch([this] { Form.ReconTimerTimer(); });
  EXPECT_EQ(Errors(), "2");
  EXPECT_FALSE(Form.SessionRunning());

  Holder.Close();
  Dispatch([this] { Form.ReconTimerTimer(); });
  EXPECT_TRUE(Form.Server->Listen());
  EXPECT_TRUE(Form.SessionRunning());
  EXPECT_EQ(Errors(), "0");
  EXPECT_EQ(Last(), "");
}

TEST_F(SessionTest, SessionStartResetsCountersAndStamp) {
  Form.Bridge.RxBytes = 11;
  Form.Bridge.TxBytes = 22;
  Form.Bridge.ErrorCount = 3;
  Form.Bridge.RxLengthHistory = {7, 8, 9};
  Form.Label8->SetValue("22");
  Form.Label9->SetValue("11");
  Form.Label15->SetValue("5");
  Form.Label21->SetValue("old");
  SetStampStyle(TStampStyle::Long);
  const QString Before = QString::fromStdString(NowStamp());
  SetStampStyle(TStampStyle::Short);
  ASSERT_TRUE(StartNullSession());
  EXPECT_EQ(Form.Bridge.RxBytes, 0);
  EXPECT_EQ(Form.Bridge.TxBytes, 0);
  EXPECT_EQ(Form.Bridge.ErrorCount, 0);
  EXPECT_EQ(Form.Bridge.RxLengthHistory, (std::array<int32_t, 3>{1, 1, 1}));
  EXPECT_EQ(Form.Label8->Value(), "0");
  EXPECT_EQ(Form.Label9->Value(), "0");
  EXPECT_EQ(Form.Label15->Value(), "0");
  EXPECT_EQ(Errors(), "0");
  EXPECT_EQ(Last(), "");
  EXPECT_EQ(StampStyle(), TStampStyle::Long);
  const QString After = QString::fromStdString(NowStamp());
  EXPECT_TRUE(Form.Label19->text() == Before || Form.Label19->text() == After) << Form.Label19->text().toStdString();
}

TEST_F(SessionTest, NullDeviceRunsWithoutADevice) {
  Form.SaveDialog1.FileName = "session.log";  // relative: the program's folder
  ASSERT_TRUE(StartNullSession());
  EXPECT_TRUE(Form.Bridge.NullDevice);
  EXPECT_TRUE(Form.Bridge.PortOpen);
  EXPECT_FALSE(Form.VaComm1->Active());
  EXPECT_EQ(Form.VaComm1->PortNum, 257);
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(Temp.File("session.log"))));
  Form.BitBtn3Click();
  EXPECT_FALSE(Form.Bridge.PortOpen);
  // The "Null" record came before the log was open.
  EXPECT_EQ(ReadWholeFile(Temp.File("session.log")), "");
}

TEST_F(SessionTest, StopKeepsTheServerAndItsClients) {
  ASSERT_TRUE(StartNullSession());
  TFormClient* Client = Connect();
  ASSERT_TRUE(Client);
  Form.BitBtn3Click();
  EXPECT_TRUE(Form.Server->Listen());
  EXPECT_EQ(ClientCount(), 1);
  SpinFor(100);
  EXPECT_FALSE(Client->PeerClosed());
}

TEST_F(SessionTest, PortLostDuringSessionIsReopenedByTheRetryTimer) {
  Form.SaveDialog1.FileName = Temp.File("session.log");
  ASSERT_TRUE(StartPtySession());
  ASSERT_TRUE(Form.VaComm1->Active());
  EXPECT_FALSE(Form.ReconTimer->Enabled());
  Form.Bridge.TxBytes = 5;
  Form.Label8->SetValue("5");

  Pty->CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return !Form.Bridge.PortOpen; }, 3000));
  EXPECT_TRUE(Form.ReconTimer->Enabled());
  EXPECT_EQ(Form.ReconTimer->Interval(), 20000);
  EXPECT_TRUE(Form.SessionRunning());
  EXPECT_EQ(Status(), "Server running");

  // The device is back (a new pty under the same item); the tick re-opens it.
  UsePty(0);
  Form.ReconTimerTimer();
  EXPECT_TRUE(Form.Bridge.PortOpen);
  EXPECT_TRUE(Form.VaComm1->Active());
  EXPECT_FALSE(Form.ReconTimer->Enabled());
  EXPECT_TRUE(Form.SessionRunning());
  EXPECT_EQ(Form.Bridge.TxBytes, 0);
  EXPECT_EQ(Form.Label8->Value(), "0");
  EXPECT_TRUE(Form.Server->Listen());

  Form.BitBtn3Click();
  EXPECT_FALSE(Form.ReconTimer->Enabled());
  const std::string Log = ReadWholeFile(Temp.File("session.log"));
  EXPECT_EQ(Log.rfind("\r\nCOM port opened (", 0), 0u) << Log;
  EXPECT_EQ(Log.find("COM port opened", 3), std::string::npos) << Log;
  EXPECT_EQ(Log.substr(Log.size() - 3), ")\r\n");
}

// --- Settings reaching the serial component ---

struct DeviceCase {
  int Index;
  const char* Pattern;
  int PortNum;
  const char* Item;
};

class DeviceNameTest : public SessionTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceNameTest, PatternAndNumber) {
  const DeviceCase& Case = GetParam();
  Form.VaComm1->Ports[Case.Item] = Temp.File("no-such-tty");
  Form.RadioGroup4->setCurrentIndex(Case.Index);
  UseFreePort();
  ASSERT_FALSE(PressRun());
  EXPECT_EQ(Form.VaComm1->DeviceName, Case.Pattern);
  EXPECT_EQ(Form.VaComm1->PortNum, Case.PortNum);
  EXPECT_EQ(Form.VaComm1->PortItem(), Case.Item);
  EXPECT_EQ(Form.VaComm1->DevicePath(), Temp.File("no-such-tty"));
  EXPECT_EQ(Last(), QStringLiteral("Can't open ") + Case.Item);
}

INSTANTIATE_TEST_SUITE_P(Ports, DeviceNameTest,
                         ::testing::Values(DeviceCase{0, "COM%d", 1, "COM1"}, DeviceCase{8, "COM%d", 9, "COM9"},
                                           DeviceCase{9, "\\\\.\\COM%d", 10, "COM10"},
                                           DeviceCase{255, "\\\\.\\COM%d", 256, "COM256"}));

TEST(DeviceNameForIndexTest, LongPatternIsNineCharacters) {
  EXPECT_EQ(DeviceNameForIndex(9).size(), 9u);
  EXPECT_EQ(DeviceNameForIndex(NullDeviceIndex), DeviceNameForIndex(9));
  EXPECT_EQ(PortNumForIndex(NullDeviceIndex), 257);
}

struct LineCase {
  const char* Name;
  int Parity, Databits, Stopbits, Flow, Buffer, Baud;
  TParity ExpParity;
  TDatabits ExpDatabits;
  TStopbits ExpStopbits;
  bool Cts, Dsr, XIn, XOut;
  int WriteSize;
  TBaudrate ExpBaud;
};

class LineSettingsTest : public SessionTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettingsTest, ReachTheComponent) {
  const LineCase& Case = GetParam();
  // Values the component holds before; an index outside its list keeps them.
  TVaComm& Comm = *Form.VaComm1;
  Comm.Parity = paSpace;
  Comm.Databits = db5;
  Comm.Stopbits = sb2;
  Comm.FlowControl.OutCtsFlow = true;
  Comm.FlowControl.OutDsrFlow = false;
  Comm.FlowControl.XonXoffIn = true;
  Comm.FlowControl.XonXoffOut = false;
  Comm.Baudrate = br600;
  Form.RadioGroup2->setCurrentIndex(Case.Parity);
  Form.RadioGroup3->setCurrentIndex(Case.Databits);
  Form.CBSTB->setCurrentIndex(Case.Stopbits);
  Form.CBFLC->setCurrentIndex(Case.Flow);
  Form.CBBS->setCurrentIndex(Case.Buffer);
  Form.RadioGroup1->setCurrentIndex(Case.Baud);
  UseMissingCom3();
  UseFreePort();
  ASSERT_FALSE(PressRun());
  EXPECT_EQ(Comm.Parity, Case.ExpParity);
  EXPECT_EQ(Comm.Databits, Case.ExpDatabits);
  EXPECT_EQ(Comm.Stopbits, Case.ExpStopbits);
  EXPECT_EQ(Comm.FlowControl.OutCtsFlow, Case.Cts);
  EXPECT_EQ(Comm.FlowControl.OutDsrFlow, Case.Dsr);
  EXPECT_EQ(Comm.FlowControl.XonXoffIn, Case.XIn);
  EXPECT_EQ(Comm.FlowControl.XonXoffOut, Case.XOut);
  EXPECT_EQ(Comm.Buffers.WriteSize, Case.WriteSize);
  EXPECT_EQ(Comm.Baudrate, Case.ExpBaud);
  EXPECT_EQ(Comm.Buffers.ReadSize, 16384);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineSettingsTest,
    ::testing::Values(
        //       name            par db sb flc buf baud
        LineCase{"Defaults16kB", 2, 4, 0, 0, 4, 4, paNone, db8, sb1, false, false, false, false, 16384, br2400},
        LineCase{"EvenDb4Cts4MB", 0, 0, 1, 1, 12, 14, paEven, db4, sb15, true, false, false, false, 4194304,
                 br256000},
        LineCase{"OddDsr1kB", 1, 3, 2, 2, 0, 0, paOdd, db7, sb2, false, true, false, false, 1024, br110},
        LineCase{"MarkCtsDsr", 3, 1, 0, 3, 10, 12, paMark, db5, sb1, true, true, false, false, 1048576, br115200},
        LineCase{"SpaceXonXoff", 4, 2, 0, 4, 5, 7, paSpace, db6, sb1, false, false, true, true, 32768, br14400},
        LineCase{"NoSelectionKeeps", -1, -1, -1, -1, -1, -1, paSpace, db5, sb2, true, false, true, false, 512,
                 br600}),
    [](const ::testing::TestParamInfo<LineCase>& Info) { return std::string(Info.param.Name); });

struct TdmaCase {
  const char* Name;
  int Index;
  int32_t Slot;
  int Interval;
};

class TdmaTest : public SessionTest, public ::testing::WithParamInterface<TdmaCase> {};

TEST_P(TdmaTest, SlotAndTransmitInterval) {
  const TdmaCase& Case = GetParam();
  Form.Bridge.TdmaSlot = 2000;  // what an index outside the list keeps
  ASSERT_TRUE(StartNullSession(Case.Index));
  EXPECT_EQ(Form.Bridge.TdmaSlot, Case.Slot);
  EXPECT_EQ(Form.TXTimer->Interval(), Case.Interval);
}

INSTANTIATE_TEST_SUITE_P(Modes, TdmaTest,
                         ::testing::Values(TdmaCase{"None", 0, 0, 50}, TdmaCase{"Strictly1", 1, 1, 50},
                                           TdmaCase{"Strictly1i", 2, 1, 50}, TdmaCase{"Tenth", 3, 100, 100},
                                           TdmaCase{"Half", 5, 500, 500}, TdmaCase{"Five", 8, 5000, 5000},
                                           TdmaCase{"Rds", 9, 101, 101}, TdmaCase{"NoSelection", -1, 2000, 2000}),
                         [](const ::testing::TestParamInfo<TdmaCase>& Info) { return std::string(Info.param.Name); });

// --- Edits ---

struct EditCase {
  const char* Name;
  const char* MinDelay;
  const char* MaxLength;
  int Timer1Interval;
  int32_t MaxLengthKB;
  const char* MinDelayShown;
  const char* MaxLengthShown;
};

class EditFallbackTest : public SessionTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditFallbackTest, AttemptReadsTheEdits) {
  const EditCase& Case = GetParam();
  SetEditText(Form.Edit1, Case.MinDelay);
  SetEditText(Form.Edit2, Case.MaxLength);
  ASSERT_TRUE(StartNullSession());
  EXPECT_EQ(Form.Timer1->Interval(), Case.Timer1Interval);
  EXPECT_EQ(Form.Bridge.MaxLengthKB, Case.MaxLengthKB);
  EXPECT_EQ(Form.Edit1->text(), Case.MinDelayShown);
  EXPECT_EQ(Form.Edit2->text(), Case.MaxLengthShown);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, EditFallbackTest,
    ::testing::Values(EditCase{"Plain", "45", "8", 45, 8, "45", "8"},
                      EditCase{"EmptyLength", "30", "", 30, 1, "30", "1"},
                      EditCase{"LettersInDelay", "abc", "x", 30, 1, "30", "1"},
                      EditCase{"ZeroDelay", "0", "0", 0, 0, "0", "0"},
                      EditCase{"Signed", "+12", "-1", 12, -1, "+12", "-1"},
                      EditCase{"NegativeDelay", "-5", "2", 30, 2, "30", "2"},
                      EditCase{"LeadingZeros", "0000300", "01", 300, 1, "0000300", "01"},
                      EditCase{"BlankInside", "1 2", "3 ", 30, 1, "30", "1"}),
    [](const ::testing::TestParamInfo<EditCase>& Info) { return std::string(Info.param.Name); });

TEST_F(SessionTest, ZeroDelayNeverTicks) {
  Form.Edit1->setText("0");
  ASSERT_TRUE(StartNullSession());
  EXPECT_TRUE(Form.Timer1->Enabled());
  EXPECT_EQ(Form.Timer1->Interval(), 0);
}

// --- "Server Port" ---

struct PortEditCase {
  const char* Text;
  uint16_t Port;
  const char* Shown;
};

class PortEditTest : public SessionTest, public ::testing::WithParamInterface<PortEditCase> {};

TEST_P(PortEditTest, SetsThePortOrFallsBack) {
  const PortEditCase& Case = GetParam();
  Form.Server->SetPort(4000);
  Form.CLS->addItem("stale");
  Form.ServerPortEdit->setText(Case.Text);
  Form.ServerPortEditChange();
  EXPECT_EQ(Form.Server->Port(), Case.Port);
  EXPECT_EQ(Form.ServerPortEdit->text(), Case.Shown);
  EXPECT_EQ(Form.CLS->count(), 0);
  EXPECT_FALSE(Form.Server->Listen());
}

INSTANTIATE_TEST_SUITE_P(Texts, PortEditTest,
                         ::testing::Values(PortEditCase{"2323", 2323, "2323"}, PortEditCase{"65535", 65535, "65535"},
                                           PortEditCase{"1", 1, "1"}, PortEditCase{"70000", 23, "23"},
                                           PortEditCase{"99999", 23, "23"}, PortEditCase{"0", 23, "23"},
                                           PortEditCase{"-1", 23, "23"}, PortEditCase{"abc", 23, "23"},
                                           PortEditCase{"", 23, "23"}));

TEST_F(SessionTest, PortEditFrom23To2323) {
  ASSERT_EQ(Form.Server->Port(), 23);
  Form.ServerPortEdit->setText("2323");
  Form.ServerPortEditChange();
  EXPECT_EQ(Form.Server->Port(), 2323);
  EXPECT_FALSE(Form.Server->Listen());
}

TEST_F(SessionTest, PortEditSameTextChangesNothingLeadingZeroDoes) {
  ASSERT_EQ(Form.Server->Port(), 23);
  Form.CLS->addItem("[5] 127.0.0.1:23");
  Form.ServerPortEdit->setText("23");
  Form.ServerPortEditChange();
  EXPECT_EQ(Form.CLS->count(), 1);

  Form.ServerPortEdit->setText("023");
  Form.ServerPortEditChange();
  EXPECT_EQ(Form.CLS->count(), 0);
  EXPECT_EQ(Form.Server->Port(), 23);
  EXPECT_EQ(Form.ServerPortEdit->text(), "023");
}

TEST_F(SessionTest, PortEditWhileListeningStopsAndDropsClients) {
  ASSERT_TRUE(StartNullSession());
  ASSERT_TRUE(Connect());
  Form.BitBtn3Click();  // the edit is enabled again; the server still listens
  ASSERT_EQ(Form.CLS->count(), 1);

  Form.ServerPortEditChange();  // the text is the port as it stands
  EXPECT_TRUE(Form.Server->Listen());
  EXPECT_EQ(Form.CLS->count(), 1);
  EXPECT_EQ(ClientCount(), 1);

  Form.ServerPortEdit->setText(QString::number(FreeTcpPort()));
  Form.ServerPortEditChange();
  EXPECT_FALSE(Form.Server->Listen());
  EXPECT_EQ(Form.CLS->count(), 0);
  EXPECT_EQ(ClientCount(), 0);
  EXPECT_NE(Peers.back()->WaitForEnd(2000), TLoopbackPeer::TEnd::Open);
}

TEST_F(SessionTest, NewPortIsListenedOnAtTheNextRun) {
  ASSERT_TRUE(StartNullSession());
  ASSERT_TRUE(Connect());
  Form.BitBtn3Click();
  const uint16_t Second = FreeTcpPort();
  Form.ServerPortEdit->setText(QString::number(Second));
  Form.ServerPortEditChange();
  EXPECT_FALSE(Form.Server->Listen());
  EXPECT_EQ(ClientCount(), 0);

  ASSERT_TRUE(PressRun());
  EXPECT_EQ(Form.Server->Port(), Second);
  Port = Second;
  ASSERT_TRUE(Connect());
}

}  // namespace
