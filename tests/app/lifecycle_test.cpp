// Window creation and closing: the start-up steps and their order, the
// automatic "Run!", the initial visibility, and what closing saves.

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/linklabel.h"
#include "app/mainwindow.h"
#include "app/quillan.h"
#include "app/trayicon.h"
#include "bridge/bridge.h"
#include "platform/programpath.h"
#include "tests/app/window_fixture.h"
#include "platform/application.h"
#include "platform/inifile.h"
#include "platform/timer.h"
#include "tests/support/files.h"
#include "tests/support/httpclient.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

// The program on a temporary folder, with its window, created after its
// files are written and started the way the program starts it.
class LifecycleTest : public TWindowFolderTest {
protected:
  void SetUp() override { TApplication::Instance().OnException = nullptr; }
  void TearDown() override {
    DestroyForm();
    TApplication::Instance().OnException = nullptr;
  }

  std::string IniPath() const { return Temp.File("quillan.ini"); }
  void WriteIni(const std::string& Keys) { WriteWholeFile(IniPath(), "[General]\r\n" + Keys); }
  std::string Saved(const char* Key) const { return TIniFile(IniPath()).ReadString("General", Key, "<none>"); }

  TMainWindow& Create(const std::string& Folder = {}, const std::string& Base = "quillan") {
    DestroyForm();
    Program = std::make_unique<TQuillan>(Folder.empty() ? Temp.Path() : Folder, Base, MakeMainWindow);
    Form = static_cast<TMainWindow*>(Program->Window());
    return *Form;
  }
  void Start() { Program->Start(); }
  TMainWindow& CreateAndStart() {
    Create();
    Start();
    return *Form;
  }

  void DestroyForm() {
    if (!Program) return;
    Tidy(Program->Bridge());
    Program.reset();
    Form = nullptr;
  }

  std::unique_ptr<TQuillan> Program;
  TMainWindow* Form = nullptr;
};

TEST_F(LifecycleTest, CreationPutsTheWindowInItsStartingState) {
  WriteIni("AccessDeniedMsg=Go away\r\nHidden=0\r\n");
  TMainWindow& F = CreateAndStart();

  EXPECT_EQ(F.windowTitle(), "Quillan 1.4e");
  EXPECT_TRUE(F.AboutName->isHidden());
  EXPECT_TRUE(F.AboutLink->isHidden());
  EXPECT_TRUE(F.AboutSlogan->isHidden());
  EXPECT_TRUE(static_cast<bool>(TApplication::Instance().OnException));
  EXPECT_EQ(F.Bridge.Transmitter().Pacing(), TTxPacing::Idle);
  EXPECT_FALSE(F.Bridge.Transmitter().Holder());
  EXPECT_FALSE(F.Bridge.DeviceOpen());
  EXPECT_EQ(F.Bridge.Figures().ErrorCount, 0);
  EXPECT_NE(F.SinceLabel->text().trimmed(), "");
  EXPECT_EQ(F.SinceLabel->text().toStdString(), F.Bridge.Since());
  EXPECT_EQ(Program->SettingsPath(), Temp.File("quillan.ini"));
  // Each access message goes out between line breaks.
  EXPECT_EQ(F.Bridge.Shared().AccessDeniedMsg, "\r\nGo away\r\n");
  EXPECT_EQ(F.Bridge.Shared().AccessAllowedMsg, "\r\n" + std::string(DefaultAccessAllowedMsg) + "\r\n");
  EXPECT_EQ(F.StatusLabel->text(), "Idle");
  EXPECT_TRUE(F.RunButton->isEnabled());
  EXPECT_FALSE(F.StopButton->isEnabled());
  EXPECT_TRUE(F.WindowVisible());
}

// The metrics page is the program's, not only the service's: with the window
// it is served as well, and reads the bridge the window drives.
TEST_F(LifecycleTest, MetricsPageIsServedWithTheWindow) {
  const uint16_t MetricsPort = UnusedLoopbackPort();
  WriteIni("Metrics=127.0.0.1:" + std::to_string(MetricsPort) + "\r\nCOMPort=256\r\nPort=" +
           std::to_string(UnusedLoopbackPort()) + "\r\n");
  CreateAndStart();
  ASSERT_NE(Program->Metrics(), nullptr);
  EXPECT_EQ(SampleValue(HttpGet(MetricsPort, "/metrics").Body, "quillan_session_running"), 0);
  Form->RunButton->click();
  ASSERT_TRUE(WaitUntil([&] { return Program->Bridge().SessionRunning(); }));
  EXPECT_EQ(SampleValue(HttpGet(MetricsPort, "/metrics").Body, "quillan_session_running"), 1);
}

TEST_F(LifecycleTest, NoMetricsKeyServesNoPage) {
  WriteIni("Hidden=0\r\n");
  CreateAndStart();
  EXPECT_EQ(Program->Metrics(), nullptr);
}

// The program's files are named from its own path: folder and file name
// without the last extension.
struct NameCase {
  const char* Name;
  const char* Folder;
  const char* File;
  const char* BaseName;
};

void PrintTo(const NameCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ProgramNameTest : public LifecycleTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ProgramNameTest, SettingsAreReadFromTheProgramsOwnName) {
  const NameCase& Case = GetParam();
  const std::string Folder = Temp.Path() + Case.Folder;
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(Folder)));
  WriteWholeFile(Folder + Case.BaseName + ".ini", "[General]\r\nPort=4321\r\n");
  const TProgramPath Path = SplitProgramPath(Folder + Case.File);
  EXPECT_EQ(Path.Dir, Folder);
  EXPECT_EQ(Path.BaseName, Case.BaseName);
  Create(Path.Dir, Path.BaseName);
  Start();
  EXPECT_EQ(Form->PortEdit->text(), "4321");
}

INSTANTIATE_TEST_SUITE_P(Names, ProgramNameTest,
                         ::testing::Values(NameCase{"NoExtension", "bin/", "quillan", "quillan"},
                                           NameCase{"Extension", "bin/", "bridge.exe", "bridge"},
                                           NameCase{"LastExtensionOnly", "bin/", "my.tool.exe", "my.tool"},
                                           NameCase{"DottedFolder", "v1.4/", "quillan", "quillan"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Records the order in which the program opens the files of its folder
// (inotify reports each open, in order).
class TFileOrderProbe {
public:
  explicit TFileOrderProbe(const std::string& Folder) {
    Fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (Fd >= 0) Watch = ::inotify_add_watch(Fd, Folder.c_str(), IN_OPEN);
  }
  ~TFileOrderProbe() {
    if (Fd >= 0) ::close(Fd);
  }
  bool Ok() const { return Fd >= 0 && Watch >= 0; }
  // The names opened so far, each once, in the order of their first open.
  std::vector<std::string> Opened() {
    alignas(inotify_event) char Buffer[8192];
    ssize_t Got;
    while ((Got = ::read(Fd, Buffer, sizeof Buffer)) > 0) {
      for (char* At = Buffer; At < Buffer + Got;) {
        const auto* Event = reinterpret_cast<const inotify_event*>(At);
        const std::string Name = Event->len ? Event->name : "";
        if (!Name.empty() && std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(Name);
        At += sizeof(inotify_event) + Event->len;
      }
    }
    return Names;
  }

private:
  int Fd = -1;
  int Watch = -1;
  std::vector<std::string> Names;
};

TEST_F(LifecycleTest, ListsAreReadBeforeTheSettings) {
  WriteWholeFile(Temp.File("quillan.vip"), "127.0.0.5\r\n");
  WriteWholeFile(Temp.File("quillan.ban"), "127.0.0.\r\n");
  WriteIni("Port=2345\r\n");
  TFileOrderProbe Probe(Temp.Path());
  ASSERT_TRUE(Probe.Ok());
  Create();
  Start();
  EXPECT_EQ(Probe.Opened(), (std::vector<std::string>{"quillan.vip", "quillan.ban", "quillan.ini"}));
  EXPECT_EQ(Form->Bridge.Shared().VipList, std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(Form->Bridge.Shared().BanList, std::vector<std::string>{"127.0.0."});
  EXPECT_EQ(Form->PortEdit->text(), "2345");
}

// How the window is shown at start, what the show/hide commands do to it, and
// what exiting through the tray menu saves; a second start from the saved
// file comes up the same way.
struct VisibilityCase {
  const char* Name;
  bool HiddenAtStart;
  const char* Toggle;  // "", "button", "traymenu", "traydouble"
  bool HiddenAtExit;
};

void PrintTo(const VisibilityCase& Case, std::ostream* Out) { *Out << Case.Name; }

class StartVisibilityTest : public LifecycleTest, public ::testing::WithParamInterface<VisibilityCase> {
protected:
  // AtStart: right after a start, which shows a hidden window when there is
  // no notification area to bring it back from.
  void ExpectHidden(bool Hidden, bool AtStart) {
    EXPECT_EQ(Form->WindowVisible(), !Hidden);
    if (!Hidden) {
      EXPECT_TRUE(Form->isVisible());
      EXPECT_FALSE(Form->isMinimized());
      EXPECT_TRUE(Form->updatesEnabled());
    } else if (TTrayIcon::Available()) {
      EXPECT_FALSE(Form->isVisible());
    } else if (AtStart) {
      // Shown and usable, though it counts as hidden (and is saved so).
      EXPECT_TRUE(Form->isVisible());
      EXPECT_FALSE(Form->isMinimized());
      EXPECT_TRUE(Form->updatesEnabled());
    } else {
      // No notification area to come back from: minimised, not hidden, and
      // not painted while nobody can see it.
      EXPECT_TRUE(Form->isVisible());
      EXPECT_TRUE(Form->isMinimized());
      EXPECT_FALSE(Form->updatesEnabled());
    }
  }
};

TEST_P(StartVisibilityTest, HiddenSettingDecidesAndIsSavedAgain) {
  const VisibilityCase& Case = GetParam();
  WriteIni(std::string("Hidden=") + (Case.HiddenAtStart ? "1" : "0") + "\r\n");
  CreateAndStart();
  ExpectHidden(Case.HiddenAtStart, true);

  const std::string Toggle = Case.Toggle;
  if (Toggle == "button") Form->HideButton->click();
  if (Toggle == "traymenu") Form->ShowHideAction->trigger();
  if (Toggle == "traydouble") Form->Tray->DoubleClicked();
  ExpectHidden(Case.HiddenAtExit, Toggle.empty());

  Form->ExitAction->trigger();
  EXPECT_EQ(Saved("Hidden"), Case.HiddenAtExit ? "1" : "0");

  CreateAndStart();
  ExpectHidden(Case.HiddenAtExit, true);
}

INSTANTIATE_TEST_SUITE_P(Starts, StartVisibilityTest,
                         ::testing::Values(VisibilityCase{"Shown", false, "", false},
                                           VisibilityCase{"Hidden", true, "", true},
                                           VisibilityCase{"HiddenThenShownFromTrayMenu", true, "traymenu", false},
                                           VisibilityCase{"HiddenThenShownByDoubleClick", true, "traydouble", false},
                                           VisibilityCase{"ShownThenHiddenByButton", false, "button", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(LifecycleTest, WithoutNotificationAreaHidingMinimisesAndHandMinimisedCountsVisible) {
  if (TTrayIcon::Available()) GTEST_SKIP() << "this desktop has a notification area";
  WriteIni("Hidden=0\r\n");
  TMainWindow& F = CreateAndStart();

  // Minimised by the operator: still visible, and saved so. Nobody sees it,
  // so the toggle brings it back restored instead of hiding it.
  F.showMinimized();
  EXPECT_TRUE(F.WindowVisible());
  F.ToggleVisible();
  EXPECT_TRUE(F.WindowVisible());
  EXPECT_FALSE(F.isMinimized());
  // Hidden by the toggle: minimised and counted hidden; the next one brings it back.
  F.ToggleVisible();
  EXPECT_FALSE(F.WindowVisible());
  EXPECT_TRUE(F.isMinimized());
  F.ToggleVisible();
  EXPECT_TRUE(F.WindowVisible());
  EXPECT_FALSE(F.isMinimized());

  // Hidden by the toggle, then restored by other means (taskbar, window manager).
  F.ToggleVisible();
  EXPECT_FALSE(F.WindowVisible());
  F.setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(F.WindowVisible());

  F.ExitButton->click();
  EXPECT_EQ(Saved("Hidden"), "0");
}

// "Connect" is whether "Run!" had been pressed and not undone at closing;
// closing presses "Stop", so nothing listens afterwards.
struct CloseCase {
  const char* Name;
  bool Connect;
  bool PortHeld;
  const char* StatusBeforeClose;
  const char* SavedConnect;
};

void PrintTo(const CloseCase& Case, std::ostream* Out) { *Out << Case.Name; }

class CloseSavesConnectTest : public LifecycleTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseSavesConnectTest, ConnectIsSavedAndStopPressed) {
  const CloseCase& Case = GetParam();
  TLoopbackListener Holder;
  ASSERT_TRUE(Holder.IsOpen());
  const uint16_t Port = Case.PortHeld ? Holder.Port() : UnusedLoopbackPort();
  if (!Case.PortHeld) Holder.Close();
  WriteIni("COMPort=" + std::to_string(NullDeviceIndex) + "\r\nPort=" + std::to_string(Port) +
           "\r\nConnect=" + (Case.Connect ? "1" : "0") + "\r\nHidden=0\r\n");
  TMainWindow& F = CreateAndStart();
  EXPECT_EQ(F.StatusLabel->text(), Case.StatusBeforeClose);

  F.ExitButton->click();
  EXPECT_EQ(Saved("Connect"), Case.SavedConnect);
  EXPECT_EQ(F.StatusLabel->text(), "Idle");
  EXPECT_FALSE(F.StopButton->isEnabled());
  EXPECT_TRUE(F.RunButton->isEnabled());
  EXPECT_FALSE(F.Bridge.Listening());
  EXPECT_FALSE(F.Bridge.RetryTimer().Enabled());
}

INSTANTIATE_TEST_SUITE_P(States, CloseSavesConnectTest,
                         ::testing::Values(CloseCase{"Idle", false, false, "Idle", "0"},
                                           CloseCase{"Connecting", true, true, "Connecting...", "1"},
                                           CloseCase{"Running", true, false, "Server running", "1"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The automatic "Run!" happens during creation, before the window is shown.
TEST_F(LifecycleTest, ConnectPressesRunBeforeTheWindowIsShown) {
  const uint16_t Port = UnusedLoopbackPort();
  WriteIni("COMPort=" + std::to_string(NullDeviceIndex) + "\r\nPort=" + std::to_string(Port) +
           "\r\nConnect=1\r\nHidden=0\r\n");
  TMainWindow& F = Create();
  struct TShowProbe : QObject {
    TMainWindow* Watched = nullptr;
    int Shows = 0;
    QString StatusAtShow;
    bool ListeningAtShow = false;
    bool eventFilter(QObject* Object, QEvent* Event) override {
      if (Object == Watched && Event->type() == QEvent::Show && Shows++ == 0) {
        StatusAtShow = Watched->StatusLabel->text();
        ListeningAtShow = Watched->Bridge.Listening();
      }
      return false;
    }
  } Probe;
  Probe.Watched = &F;
  F.installEventFilter(&Probe);
  Start();
  F.removeEventFilter(&Probe);

  ASSERT_EQ(Probe.Shows, 1);
  EXPECT_EQ(Probe.StatusAtShow, "Server running");
  EXPECT_TRUE(Probe.ListeningAtShow);
  EXPECT_FALSE(F.RunButton->isEnabled());
}

// "Connect" with the TCP port held by another program: the failed listen is
// reported, start-up still frames the messages and shows the window, and the
// retry timer keeps trying.
TEST_F(LifecycleTest, ConnectWithThePortInUseStillCompletesStartUp) {
  TLoopbackListener Holder;
  ASSERT_TRUE(Holder.IsOpen());
  WriteIni("COMPort=" + std::to_string(NullDeviceIndex) + "\r\nPort=" + std::to_string(Holder.Port()) +
           "\r\nConnect=1\r\nHidden=0\r\n");
  TMainWindow& F = CreateAndStart();

  EXPECT_EQ(F.StatusLabel->text(), "Connecting...");
  EXPECT_EQ(F.LastErrorLabel->Value().toStdString(), "Port " + std::to_string(Holder.Port()) + " in use");
  EXPECT_EQ(F.Bridge.Figures().ErrorCount, 1);
  EXPECT_FALSE(F.Bridge.Listening());
  EXPECT_TRUE(F.Bridge.RetryTimer().Enabled());
  EXPECT_EQ(F.Bridge.RetryTimer().Interval(), 20000);
  EXPECT_TRUE(F.StopButton->isEnabled());
  EXPECT_EQ(F.Bridge.Shared().AccessDeniedMsg, "\r\n" + std::string(DefaultAccessDeniedMsg) + "\r\n");
  EXPECT_TRUE(F.WindowVisible());

  // Once the port is free, the next attempt starts the session.
  Holder.Close();
  Dispatch([&] { F.Bridge.StartAttempt(); });
  EXPECT_EQ(F.StatusLabel->text(), "Server running");
  EXPECT_FALSE(F.Bridge.RetryTimer().Enabled());
}

// The tray icon's tooltip follows the state and the number of clients.
TEST_F(LifecycleTest, TrayToolTipShowsTheStateAndTheClients) {
  const uint16_t Port = UnusedLoopbackPort();
  WriteIni("COMPort=" + std::to_string(NullDeviceIndex) + "\r\nPort=" + std::to_string(Port) + "\r\nHidden=0\r\n");
  TMainWindow& F = CreateAndStart();
  const std::string Title = F.Tray->Tip();
  EXPECT_EQ(F.Tray->ToolTip(), Title + "\nIdle");
  F.RunButton->click();
  EXPECT_EQ(F.Tray->ToolTip(), Title + "\nServer running, 0 clients");
  TLoopbackPeer First(Port);
  TLoopbackPeer Second(Port);
  ASSERT_TRUE(WaitUntil([&] { return F.Tray->ToolTip() == Title + "\nServer running, 2 clients"; }))
      << F.Tray->ToolTip();
  First.Close();
  ASSERT_TRUE(WaitUntil([&] { return F.Tray->ToolTip() == Title + "\nServer running, 1 client"; }))
      << F.Tray->ToolTip();
  F.StopButton->click();
  EXPECT_EQ(F.Tray->ToolTip(), Title + "\nIdle, 1 client");
  EXPECT_EQ(F.Tray->TrayIcon()->toolTip().toStdString(), F.Tray->ToolTip());
}

TEST_F(LifecycleTest, ClosingDropsTheClients) {
  const uint16_t Port = UnusedLoopbackPort();
  WriteIni("COMPort=" + std::to_string(NullDeviceIndex) + "\r\nPort=" + std::to_string(Port) +
           "\r\nConnect=1\r\nHidden=0\r\n");
  TMainWindow& F = CreateAndStart();
  ASSERT_TRUE(F.Bridge.Listening());
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return F.Bridge.ClientCount() == 1; }));

  F.ExitAction->trigger();
  EXPECT_NE(Client.WaitForEnd(2000), TLoopbackPeer::TEnd::Open);
  EXPECT_FALSE(F.Bridge.Listening());
  EXPECT_EQ(Saved("Connect"), "1");
}

// Without a window (the service) the program creates no widget at all, runs
// the session the settings ask for, and writes the window's keys back as it
// read them.
TEST_F(LifecycleTest, WithoutAWindowNoWidgetIsMadeAndTheWindowsKeysStay) {
  const uint16_t Port = UnusedLoopbackPort();
  WriteIni("COMPort=" + std::to_string(NullDeviceIndex) + "\r\nPort=" + std::to_string(Port) +
           "\r\nConnect=1\r\nHidden=0\r\nTop=-9000\r\nLeft=7\r\n");
  const auto WidgetsBefore = QApplication::allWidgets().size();
  TQuillan Service(Temp.Path(), "quillan", TWindowFactory());
  Service.Start();
  EXPECT_EQ(Service.Window(), nullptr);
  EXPECT_EQ(QApplication::allWidgets().size(), WidgetsBefore);
  EXPECT_TRUE(Service.Bridge().SessionRunning());
  EXPECT_TRUE(Service.Bridge().Listening());
  Service.End();
  EXPECT_FALSE(Service.Bridge().Listening());
  EXPECT_EQ(Saved("Top"), "-9000");
  EXPECT_EQ(Saved("Left"), "7");
  EXPECT_EQ(Saved("Hidden"), "0");
  EXPECT_EQ(Saved("Connect"), "1");
}

// A settings file that cannot be written is not reported: closing goes on.
TEST_F(LifecycleTest, FailedSaveIsSwallowed) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(IniPath())));
  TMainWindow& F = CreateAndStart();
  F.ExitButton->click();
  EXPECT_EQ(F.Bridge.Figures().ErrorCount, 0);
  EXPECT_EQ(F.LastErrorLabel->Value(), "");
}

}  // namespace
