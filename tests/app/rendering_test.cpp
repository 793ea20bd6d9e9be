// The window renders the bridge: which commands and settings work in each
// state, the status, counters, "Last:" and "Since:" labels, and the log
// file's caption and buttons ("..." with its dialog, "x").

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include "tests/app/window_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/names.h"
#include "tests/support/pty.h"
#include "tests/support/wait.h"

namespace {

class RenderingTest : public TWindowTest {
protected:
  std::vector<QWidget*> SettingControls() const {
    return {Form.ComPortBox,    Form.BaudrateBox, Form.ParityBox,    Form.DatabitsBox,
            Form.StopbitsBox,   Form.FlowControlBox, Form.TxBufferBox, Form.AccessModeBox,
            Form.PortEdit,      Form.MinDelayEdit, Form.MaxLengthEdit};
  }

  // What works in a state: "Run!", "Stop", the settings, the log buttons.
  void ExpectCommands(bool Run, bool Stop, bool Settings, bool LogButtons, const char* Status) {
    EXPECT_EQ(Form.RunButton->isEnabled(), Run) << Status;
    EXPECT_EQ(Form.StopButton->isEnabled(), Stop) << Status;
    for (QWidget* Control : SettingControls()) EXPECT_EQ(Control->isEnabled(), Settings) << Status;
    EXPECT_EQ(Form.ChooseLogButton->isEnabled(), LogButtons) << Status;
    EXPECT_EQ(Form.DisableLogButton->isEnabled(), LogButtons) << Status;
    EXPECT_EQ(Form.StatusLabel->text(), Status);
    // The log's check boxes work in every state.
    for (QCheckBox* Box : {Form.LogConnectionsCheck, Form.LogTransmitCheck, Form.LogReceiveCheck, Form.LogErrorsCheck})
      EXPECT_TRUE(Box->isEnabled()) << Status;
  }

  void UseNullDeviceOn(uint16_t Port) {
    Form.ComPortBox->setCurrentIndex(NullDeviceIndex);
    Form.PortEdit->setText(QString::number(Port));
  }
};

TEST_F(RenderingTest, CommandsAndSettingsFollowTheState) {
  ExpectCommands(true, false, true, true, "Idle");

  // The port held by another program: start attempts go on.
  TLoopbackListener Holder;
  ASSERT_TRUE(Holder.IsOpen());
  UseNullDeviceOn(Holder.Port());
  Form.RunButton->click();
  ExpectCommands(true, true, true, false, "Connecting...");
  Form.StopButton->click();
  ExpectCommands(true, false, true, true, "Idle");

  UseNullDeviceOn(UnusedLoopbackPort());
  Form.RunButton->click();
  ExpectCommands(false, true, false, false, "Server running");
  Form.StopButton->click();
  ExpectCommands(true, false, true, true, "Idle");
}

TEST_F(RenderingTest, LabelsShowTheBridgesFigures) {
  UseNullDeviceOn(UnusedLoopbackPort());
  Form.RunButton->click();
  ASSERT_TRUE(Bridge.SessionRunning());
  EXPECT_EQ(Form.SinceLabel->text().toStdString(), Bridge.Since());
  for (TValueLabel* Value : {Form.TxBytesLabel, Form.RxBytesLabel, Form.AverageLengthLabel, Form.ErrorCountLabel})
    EXPECT_EQ(Value->Value(), "0");

  TLoopbackPeer Client(Bridge.Server().Port());
  ASSERT_TRUE(Client.IsOpen());
  ASSERT_TRUE(Client.Send("hello"));
  ASSERT_TRUE(WaitUntil([&] { return Form.TxBytesLabel->Value() == "5"; })) << Form.TxBytesLabel->Value().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return Form.ClientList->count() == 1; }));
  EXPECT_EQ(Form.ClientList->item(0)->text().toStdString(), Bridge.ClientRows().at(0));

  Dispatch([this] { Bridge.SocketError(10054, "Connection reset by peer"); });
  EXPECT_EQ(Form.ErrorCountLabel->Value(), "1");
  EXPECT_EQ(Form.LastErrorLabel->Value().toStdString(), Bridge.LastError().Text);
  EXPECT_EQ(Form.LastErrorLabel->ToolTip(), "10054 - Connection reset by peer");
}

// A device that cannot be opened: "Can't open COM<n>", and the device and
// the system's reason in the tooltip.
TEST_F(RenderingTest, LastShowsAFailedOpenWithItsReason) {
  TBridgeSettings Settings = Bridge.Settings();
  Settings.Ports["COM3"] = Temp.File("no-such-device");
  Bridge.ApplySettings(Settings);
  Form.ComPortBox->setCurrentIndex(2);
  Form.PortEdit->setText(QString::number(UnusedLoopbackPort()));
  Form.RunButton->click();
  EXPECT_EQ(Form.LastErrorLabel->Value(), "Can't open COM3");
  EXPECT_NE(Form.LastErrorLabel->ToolTip().toStdString().find("no-such-device"), std::string::npos)
      << Form.LastErrorLabel->ToolTip().toStdString();
  EXPECT_EQ(Form.StatusLabel->text(), "Connecting...");
}

// A device that goes away under a running session: "Status:" keeps its text
// and turns red, its tooltip (and its caption's) says since when and what
// the clients lost; once the device is back the counters start afresh and
// the tooltip keeps the outage's figures.
TEST_F(RenderingTest, ADeviceAwayIsShownWithSinceWhenAndWhatWasLost) {
  const std::string Link = Temp.File("ttyLink");
  auto Device = std::make_unique<TPtyPair>();
  ASSERT_EQ(::symlink(Device->SlavePath().c_str(), Link.c_str()), 0);
  TBridgeSettings Settings = Bridge.Settings();
  Settings.Ports["COM1"] = Link;
  Bridge.ApplySettings(Settings);
  Form.ComPortBox->setCurrentIndex(0);
  Form.PortEdit->setText(QString::number(UnusedLoopbackPort()));
  Form.RunButton->click();
  ASSERT_TRUE(Bridge.SessionRunning());
  const QColor Normal = Form.StatusLabel->palette().color(QPalette::WindowText);
  EXPECT_TRUE(Form.StatusLabel->toolTip().isEmpty());
  TLoopbackPeer Client(Bridge.Server().Port());
  ASSERT_TRUE(Client.Send("one"));
  ASSERT_EQ(Device->ReadExactly(3), "one");

  Device->CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return Form.StatusLabel->toolTip().startsWith("COM1 away since "); }, 3000))
      << Form.StatusLabel->toolTip().toStdString();
  EXPECT_EQ(Form.StatusLabel->text(), "Server running");
  EXPECT_NE(Form.StatusLabel->palette().color(QPalette::WindowText), Normal);
  ASSERT_TRUE(Client.Send("lost"));
  ASSERT_TRUE(WaitUntil([&] { return Form.StatusLabel->toolTip().endsWith(", 4 bytes lost meanwhile"); }, 3000))
      << Form.StatusLabel->toolTip().toStdString();
  EXPECT_EQ(Form.StatusCaption->toolTip(), Form.StatusLabel->toolTip());

  Device = std::make_unique<TPtyPair>();
  ::unlink(Link.c_str());
  ASSERT_EQ(::symlink(Device->SlavePath().c_str(), Link.c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return Bridge.DeviceOpen(); }, 5000));
  EXPECT_EQ(Form.TxBytesLabel->Value(), "0");
  EXPECT_TRUE(Form.StatusLabel->toolTip().startsWith("COM1 was away from ")) << Form.StatusLabel->toolTip().toStdString();
  EXPECT_TRUE(Form.StatusLabel->toolTip().endsWith("), 4 bytes lost meanwhile"))
      << Form.StatusLabel->toolTip().toStdString();
  EXPECT_EQ(Form.StatusLabel->palette().color(QPalette::WindowText), Normal);
}

// The words of "Last:" show over its caption too, and "Av. Length:" says
// what it averages.
TEST_F(RenderingTest, CaptionsExplainTheirValues) {
  UseNullDeviceOn(UnusedLoopbackPort());
  Form.RunButton->click();
  Dispatch([this] { Bridge.SocketError(10054, "Connection reset by peer"); });
  EXPECT_EQ(Form.LastErrorCaption->toolTip(), "10054 - Connection reset by peer");
  for (const QString& Tip : {Form.AverageLengthCaption->toolTip(), Form.AverageLengthLabel->ToolTip()})
    EXPECT_TRUE(Tip.contains("mean length of the last three chunks")) << Tip.toStdString();
}

// The announcement's notice (the name the network had taken) stands after the
// failure's words in the tooltip of "Last:", and goes with the notice.
TEST_F(RenderingTest, LastTooltipCarriesTheNoticeAfterTheFailure) {
  TBridgeSettings Settings = Bridge.Settings();
  Settings.Ports["COM3"] = Temp.File("no-such-device");
  Bridge.ApplySettings(Settings);
  Form.ComPortBox->setCurrentIndex(2);
  Form.PortEdit->setText(QString::number(UnusedLoopbackPort()));
  Form.RunButton->click();
  const std::string Failure = Form.LastErrorLabel->ToolTip().toStdString();
  const std::string Notice = "The name \"COM3 on studio-pc\" is taken on the network; announced as \"COM3 on studio-pc #2\"";
  Bridge.SetNotice(Notice);
  EXPECT_EQ(Form.LastErrorLabel->ToolTip().toStdString(), Failure + "\n\n" + Notice);
  EXPECT_EQ(Form.LastErrorLabel->Value(), "Can't open COM3");
  Bridge.SetNotice({});
  EXPECT_EQ(Form.LastErrorLabel->ToolTip().toStdString(), Failure);
}

// --- The log file's caption and buttons ----------------------------------------

struct CaptionCase {
  const char* Name;
  const char* FileName;
  const char* Caption;
};

const CaptionCase kCaptionCases[] = {
    {"NoFile", "", "Log to File"},
    {"BareName", "bridge.txt", "Log to File - bridge.txt"},
    {"AbsolutePath", "/var/log/quillan/bridge.txt", "Log to File - bridge.txt"},
    {"RelativePath", "logs/2024/bridge.log", "Log to File - bridge.log"},
    {"EndsWithSeparator", "logs/", "Log to File"},
    {"RootOnly", "/", "Log to File"},
    {"Blanks", "/srv/my logs/bridge log.txt", "Log to File - bridge log.txt"},
    {"Utf8Name", "/srv/Pr\xc3\xbc" "fung.txt", "Log to File - Pr\xc3\xbc" "fung.txt"},
};

class LogCaptionTest : public RenderingTest, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(LogCaptionTest, ShowsTheNamePart) {
  TBridgeSettings Settings = Bridge.Settings();
  Settings.LogFileName = GetParam().FileName;
  Form.ShowSettings(Settings);
  EXPECT_EQ(Form.LogGroup->title(), QString::fromUtf8(GetParam().Caption));
  EXPECT_EQ(Bridge.Settings().LogFileName, GetParam().FileName);
}

INSTANTIATE_TEST_SUITE_P(Names, LogCaptionTest, ::testing::ValuesIn(kCaptionCases), CaseName());

// The dialog starts in the program's folder with the log file's settings;
// the choice reaches the bridge.
TEST_F(RenderingTest, ChooseLogFileHandsTheChoiceToTheBridge) {
  int Runs = 0;
  Form.LogFileDialog.OnExecute = [&](TSaveDialog& Dialog) {
    ++Runs;
    EXPECT_EQ(Dialog.InitialDir, Temp.Path());
    EXPECT_EQ(Dialog.Title, "Log to File");
    EXPECT_EQ(Dialog.Filter, "Text files (*.txt)|*.txt|Packet capture (*.pcapng)|*.pcapng|All files (*.*)|*.*");
    EXPECT_EQ(Dialog.DefaultExt, "txt");
    Dialog.FileName = "chosen.txt";
    return true;
  };
  Form.ChooseLogButton->click();
  EXPECT_EQ(Runs, 1);
  EXPECT_EQ(Bridge.Settings().LogFileName, "chosen.txt");
  EXPECT_EQ(Form.LogGroup->title(), "Log to File - chosen.txt");

  // Cancel keeps the previous name.
  Form.LogFileDialog.OnExecute = [](TSaveDialog& Dialog) {
    Dialog.FileName = "/srv/typed-then-cancelled.txt";
    return false;
  };
  Form.ChooseLogButton->click();
  EXPECT_EQ(Bridge.Settings().LogFileName, "chosen.txt");
  EXPECT_EQ(Form.LogGroup->title(), "Log to File - chosen.txt");

  // "x": no file; the next session start opens nothing.
  Form.DisableLogButton->click();
  EXPECT_EQ(Bridge.Settings().LogFileName, "");
  EXPECT_EQ(Form.LogGroup->title(), "Log to File");
}

// The real dialog: set up for the log file and started in the program's
// folder; a name in a folder that does not exist is not taken, and a name
// without extension gets ".txt".
TEST_F(RenderingTest, RealDialogIsSetUpForTheLogFile) {
  int Round = 0;
  QTimer Answer;
  QObject::connect(&Answer, &QTimer::timeout, [&] {
    auto* Box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!Box || !Box->isVisible()) return;
    auto* Typed = Box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(Typed, nullptr);
    if (Round++ == 0) {
      EXPECT_EQ(Box->windowTitle(), "Log to File");
      EXPECT_EQ(Box->acceptMode(), QFileDialog::AcceptSave);
      EXPECT_EQ(Box->nameFilters(), QStringList({"Text files (*.txt)", "Packet capture (*.pcapng)", "All files (*)"}));
      EXPECT_EQ(Box->selectedNameFilter(), "Text files (*.txt)");
      EXPECT_EQ(Box->defaultSuffix(), "txt");
      EXPECT_TRUE(Box->testOption(QFileDialog::DontConfirmOverwrite));
      EXPECT_TRUE(Box->testOption(QFileDialog::DontUseNativeDialog));
      EXPECT_TRUE(Box->filter() & QDir::Hidden);
      EXPECT_EQ(Box->directory().absolutePath() + "/", QString::fromStdString(Temp.Path()));
      Typed->setText(QStringLiteral("missing/log.txt"));
    } else {
      Typed->setText(QStringLiteral("bridge"));
    }
    static_cast<QDialog*>(Box)->accept();  // as the Save button does
  });
  const QString StartDir = QDir::currentPath();
  Answer.start(10);
  Form.ChooseLogFile();
  Answer.stop();
  EXPECT_EQ(Round, 2);
  EXPECT_EQ(Bridge.Settings().LogFileName, Temp.File("bridge.txt"));
  EXPECT_EQ(Form.LogGroup->title(), "Log to File - bridge.txt");
  EXPECT_EQ(QDir::currentPath(), StartDir);
}

}  // namespace
