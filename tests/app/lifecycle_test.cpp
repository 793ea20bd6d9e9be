// Window creation and closing: the start-up steps and their order, the
// automatic "Run!", the initial visibility, and what closing saves.

#include <QAction>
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

#include "app/URLLink.h"
#include "app/Unit1.h"
#include "app/uVeskTrayIcon.h"
#include "platform/application.h"
#include "platform/inifile.h"
#include "platform/timer.h"
#include "tests/support/files.h"
#include "tests/support/form_test.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace {

// A TForm1 on a temporary folder, created after its files are written and
// started the way the program starts it.
class LifecycleTest : public TFormFolderTest {
protected:
  void SetUp() override {
    TApplication::Instance().OnException = nullptr;
  }
  void TearDown() override {
    DestroyForm();
    TApplication::Instance().OnException = nullptr;
  }

  std::string IniPath() const { return Temp.File("quillan.ini"); }
  void WriteIni(const std::string& Keys) { WriteWholeFile(IniPath(), "[General]\r\n" + Keys); }
  std::string Saved(const char* Key) const { return TIniFile(IniPath()).ReadString("General", Key, "<none>"); }

  TForm1& Create() {
    DestroyForm();
    Form = std::make_unique<TForm1>(Temp.File("quillan"));
    return *Form;
  }
  void Start() { Dispatch([this] { Form->FormCreate(); }); }
  TForm1& CreateAndStart() {
    Create();
    Start();
    return *Form;
  }

  void DestroyForm() {
    if (!Form) return;
    Tidy(*Form);
    Form.reset();
  }

  std::unique_ptr<TForm1> Form;
};

TEST_F(LifecycleTest, CreationPutsTheWindowInItsStartingState) {
  WriteIni("AccessDeniedMsg=Go away\r\nHidden=0\r\n");
  TForm1& F = CreateAndStart();

  EXPECT_EQ(F.windowTitle(), "Quillan 1.4e");
  EXPECT_TRUE(F.Label13->isHidden());
  EXPECT_TRUE(F.Label11->isHidden());
  EXPECT_TRUE(F.Label12->isHidden());
  EXPECT_TRUE(static_cast<bool>(TApplication::Instance().OnException));
  EXPECT_TRUE(F.Bridge.TxIdle);
  EXPECT_TRUE(F.Bridge.AccessHolder.IsNobody());
  EXPECT_FALSE(F.Bridge.PortOpen);
  EXPECT_EQ(F.Bridge.ErrorCount, 0);
  EXPECT_NE(F.Label19->text().trimmed(), "");
  EXPECT_EQ(F.Bridge.AppDir, Temp.Path());
  EXPECT_EQ(F.Bridge.AppBaseName, "quillan");
  // Each access message goes out between line breaks.
  EXPECT_EQ(F.Bridge.AccessDeniedMsg, "\r\nGo away\r\n");
  EXPECT_EQ(F.Bridge.AccessAllowedMsg, FramedMessage(DefaultAccessAllowedMsg));
  EXPECT_EQ(F.Label7->text(), "Idle");
  EXPECT_TRUE(F.BitBtn1->isEnabled());
  EXPECT_FALSE(F.BitBtn3->isEnabled());
  EXPECT_TRUE(F.FormVisible());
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
  Form = std::make_unique<TForm1>(Folder + Case.File);
  Start();
  EXPECT_EQ(Form->Bridge.AppDir, Folder);
  EXPECT_EQ(Form->Bridge.AppBaseName, Case.BaseName);
  EXPECT_EQ(Form->ServerPortEdit->text(), "4321");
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
  EXPECT_EQ(Form->Bridge.VipList, std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(Form->Bridge.BanList, std::vector<std::string>{"127.0.0."});
  EXPECT_EQ(Form->ServerPortEdit->text(), "2345");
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
  void ExpectHidden(bool Hidden) {
    EXPECT_EQ(Form->FormVisible(), !Hidden);
    if (!Hidden) {
      EXPECT_TRUE(Form->isVisible());
      EXPECT_FALSE(Form->isMinimized());
      EXPECT_TRUE(Form->updatesEnabled());
    } else if (TVeskTray::Available()) {
      EXPECT_FALSE(Form->isVisible());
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
  ExpectHidden(Case.HiddenAtStart);

  const std::string Toggle = Case.Toggle;
  if (Toggle == "button") Form->BitBtn4->click();
  if (Toggle == "traymenu") Form->ShowHide1->trigger();
  if (Toggle == "traydouble") Form->VeskTray1->CallbackHandler(TVeskTray::WM_LBUTTONDBLCLK, QPoint(5, 5));
  ExpectHidden(Case.HiddenAtExit);

  Form->Exit1->trigger();
  EXPECT_EQ(Saved("Hidden"), Case.HiddenAtExit ? "1" : "0");

  CreateAndStart();
  ExpectHidden(Case.HiddenAtExit);
}

INSTANTIATE_TEST_SUITE_P(Starts, StartVisibilityTest,
                         ::testing::Values(VisibilityCase{"Shown", false, "", false},
                                           VisibilityCase{"Hidden", true, "", true},
                                           VisibilityCase{"HiddenThenShownFromTrayMenu", true, "traymenu", false},
                                           VisibilityCase{"HiddenThenShownByDoubleClick", true, "traydouble", false},
                                           VisibilityCase{"ShownThenHiddenByButton", false, "button", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(LifecycleTest, WithoutNotificationAreaHidingMinimisesAndHandMinimisedCountsVisible) {
  if (TVeskTray::Available()) GTEST_SKIP() << "this desktop has a notification area";
  WriteIni("Hidden=0\r\n");
  TForm1& F = CreateAndStart();

  // Minimised by the operator: still visible, and saved so. Nobody sees it,
  // so the toggle brings it back restored instead of hiding it.
  F.showMinimized();
  EXPECT_TRUE(F.FormVisible());
  F.VeskTray1DblClick();
  EXPECT_TRUE(F.FormVisible());
  EXPECT_FALSE(F.isMinimized());
  // Hidden by the toggle: minimised and counted hidden; the next one brings it back.
  F.VeskTray1DblClick();
  EXPECT_FALSE(F.FormVisible());
  EXPECT_TRUE(F.isMinimized());
  F.VeskTray1DblClick();
  EXPECT_TRUE(F.FormVisible());
  EXPECT_FALSE(F.isMinimized());

  // Hidden by the toggle, then restored by other means (taskbar, window manager).
  F.VeskTray1DblClick();
  EXPECT_FALSE(F.FormVisible());
  F.setWindowState(Qt::WindowNoState);
  EXPECT_TRUE(F.FormVisible());

  F.BitBtn2->click();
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
  TForm1& F = CreateAndStart();
  EXPECT_EQ(F.Label7->text(), Case.StatusBeforeClose);

  F.BitBtn2->click();
  EXPECT_EQ(Saved("Connect"), Case.SavedConnect);
  EXPECT_EQ(F.Label7->text(), "Idle");
  EXPECT_FALSE(F.BitBtn3->isEnabled());
  EXPECT_TRUE(F.BitBtn1->isEnabled());
  EXPECT_FALSE(F.Server->Listen());
  EXPECT_FALSE(F.ReconTimer->Enabled());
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
  TForm1& F = Create();
  struct TShowProbe : QObject {
    TForm1* Watched = nullptr;
    int Shows = 0;
    QString StatusAtShow;
    bool ListeningAtShow = false;
    bool eventFilter(QObject* Object, QEvent* Event) override {
      if (Object == Watched && Event->type() == QEvent::Show && Shows++ == 0) {
        StatusAtShow = Watched->Label7->text();
        ListeningAtShow = Watched->Server->Listen();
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
  EXPECT_FALSE(F.BitBtn1->isEnabled());
}

// "Connect" with the TCP port held by another program: the failed listen is
// reported, start-up still frames the messages and shows the window, and the
// retry timer keeps trying.
TEST_F(LifecycleTest, ConnectWithThePortInUseStillCompletesStartUp) {
  TLoopbackListener Holder;
  ASSERT_TRUE(Holder.IsOpen());
  WriteIni("COMPort=" + std::to_string(NullDeviceIndex) + "\r\nPort=" + std::to_string(Holder.Port()) +
           "\r\nConnect=1\r\nHidden=0\r\n");
  TForm1& F = CreateAndStart();

  EXPECT_EQ(F.Label7->text(), "Connecting...");
  EXPECT_EQ(F.Label21->Value().toStdString(), "Port " + std::to_string(Holder.Port()) + " in use");
  EXPECT_EQ(F.Bridge.ErrorCount, 1);
  EXPECT_FALSE(F.Server->Listen());
  EXPECT_TRUE(F.ReconTimer->Enabled());
  EXPECT_EQ(F.ReconTimer->Interval(), 20000);
  EXPECT_TRUE(F.BitBtn3->isEnabled());
  EXPECT_EQ(F.Bridge.AccessDeniedMsg, FramedMessage(DefaultAccessDeniedMsg));
  EXPECT_EQ(F.Bridge.AccessAllowedMsg, FramedMessage(DefaultAccessAllowedMsg));
  EXPECT_TRUE(F.FormVisible());

  // Once the port is free, the next attempt starts the session.
  Holder.Close();
  Dispatch([&] { F.ReconTimerTimer(); });
  EXPECT_EQ(F.Label7->text(), "Server running");
  EXPECT_FALSE(F.ReconTimer->Enabled());
}

// The tray icon's tooltip follows the state and the number of clients.
TEST_F(LifecycleTest, TrayToolTipShowsTheStateAndTheClients) {
  const uint16_t Port = UnusedLoopbackPort();
  WriteIni("COMPort=" + std::to_string(NullDeviceIndex) + "\r\nPort=" + std::to_string(Port) + "\r\nHidden=0\r\n");
  TForm1& F = CreateAndStart();
  const std::string Title = F.VeskTray1->Tip();
  EXPECT_EQ(F.VeskTray1->ToolTip(), Title + "\nIdle");
  F.BitBtn1->click();
  EXPECT_EQ(F.VeskTray1->ToolTip(), Title + "\nServer running, 0 clients");
  TLoopbackPeer First(Port);
  TLoopbackPeer Second(Port);
  ASSERT_TRUE(WaitUntil([&] { return F.VeskTray1->ToolTip() == Title + "\nServer running, 2 clients"; }))
      << F.VeskTray1->ToolTip();
  First.Close();
  ASSERT_TRUE(WaitUntil([&] { return F.VeskTray1->ToolTip() == Title + "\nServer running, 1 client"; }))
      << F.VeskTray1->ToolTip();
  F.BitBtn3->click();
  EXPECT_EQ(F.VeskTray1->ToolTip(), Title + "\nIdle, 1 client");
  EXPECT_EQ(F.VeskTray1->TrayIcon()->toolTip().toStdString(), F.VeskTray1->ToolTip());
}

TEST_F(LifecycleTest, ClosingDropsTheClients) {
  const uint16_t Port = UnusedLoopbackPort();
  WriteIni("COMPort=" + std::to_string(NullDeviceIndex) + "\r\nPort=" + std::to_string(Port) +
           "\r\nConnect=1\r\nHidden=0\r\n");
  TForm1& F = CreateAndStart();
  ASSERT_TRUE(F.Server->Listen());
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());
  ASSERT_TRUE(WaitUntil([&] { return F.Server->Clients->Count() == 1; }));

  F.Exit1->trigger();
  EXPECT_NE(Client.WaitForEnd(2000), TLoopbackPeer::TEnd::Open);
  EXPECT_FALSE(F.Server->Listen());
  EXPECT_EQ(Saved("Connect"), "1");
}

// A settings file that cannot be written is not reported: closing goes on.
TEST_F(LifecycleTest, FailedSaveIsSwallowed) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(IniPath())));
  TForm1& F = CreateAndStart();
  F.BitBtn2->click();
  EXPECT_EQ(F.Bridge.ErrorCount, 0);
  EXPECT_EQ(F.Label21->Value(), "");
}

}  // namespace
