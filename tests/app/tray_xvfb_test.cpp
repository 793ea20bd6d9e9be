// The real program's tray icon on a real X display: a private Xvfb server with
// trayer as the notification area. xdotool finds the icon (the program's
// small embedded window inside trayer), double-clicks it to hide and show the
// main window, and exits through the icon's right-click menu.
//
// Skipped when Xvfb, trayer or xdotool is not installed. Every process here is
// started by the test and ended by its own handle.

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/inifile.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

#ifndef QUILLAN_EXECUTABLE
#error "QUILLAN_EXECUTABLE must name the built program"
#endif

namespace {

constexpr int StartTimeoutMs = 15000;
constexpr int ActionTimeoutMs = 10000;

// Ends a process the test started: politely first, then for good.
void EndProcess(QProcess& Process) {
  if (Process.state() == QProcess::NotRunning) return;
  Process.terminate();
  if (!Process.waitForFinished(3000)) {
    Process.kill();
    Process.waitForFinished(3000);
  }
}

struct TRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
  QPoint Centre() const { return {X + Width / 2, Y + Height / 2}; }
};

class TrayXvfbTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* Tool : {"Xvfb", "trayer", "xdotool"})
      if (QStandardPaths::findExecutable(QString::fromLatin1(Tool)).isEmpty())
        GTEST_SKIP() << Tool << " is not installed";
    ASSERT_TRUE(StartDisplay());
    if (WithTray()) {
      ASSERT_TRUE(StartTray());
    }
  }
  // Whether the display has a notification area.
  virtual bool WithTray() const { return true; }

  void TearDown() override {
    EndProcess(Program);
    EndProcess(Tray);
    EndProcess(Server);
  }

  // An environment that reaches only the private display, through X (never
  // a desktop bus tray that might exist on the developer's machine).
  QProcessEnvironment DisplayEnv() const {
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert(QStringLiteral("DISPLAY"), Display);
    Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    Env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    Env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return Env;
  }

  // Xvfb picks a free display number itself and writes it to its output.
  bool StartDisplay() {
    Server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), QStringLiteral("1024x768x24"),
                                          QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!Server.waitForStarted(StartTimeoutMs)) return false;
    QByteArray Output;
    const bool Ready = WaitUntil(
        [&] {
          Output += Server.readAllStandardOutput();
          return Output.contains('\n') || Server.state() == QProcess::NotRunning;
        },
        StartTimeoutMs);
    if (!Ready || !Output.contains('\n')) return false;
    Display = QStringLiteral(":") + QString::fromLatin1(Output.trimmed());
    return true;
  }

  bool StartTray() {
    Tray.setProcessEnvironment(DisplayEnv());
    Tray.start(QStringLiteral("trayer"),
               {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("left"),
                QStringLiteral("--widthtype"), QStringLiteral("request"), QStringLiteral("--height"),
                QStringLiteral("32"), QStringLiteral("--SetDockType"), QStringLiteral("true"),
                QStringLiteral("--transparent"), QStringLiteral("false")});
    if (!Tray.waitForStarted(StartTimeoutMs)) return false;
    return WaitUntil([&] { return !Search({QStringLiteral("--classname"), QStringLiteral("^trayer$")}).empty(); }, StartTimeoutMs);
  }

  // Runs xdotool on the private display; its standard output, or nothing
  // when it failed (a search that finds nothing fails).
  std::optional<QString> Xdotool(const QStringList& Args) {
    QProcess Tool;
    Tool.setProcessEnvironment(DisplayEnv());
    Tool.start(QStringLiteral("xdotool"), Args);
    if (!Tool.waitForFinished(ActionTimeoutMs) || Tool.exitStatus() != QProcess::NormalExit || Tool.exitCode() != 0)
      return std::nullopt;
    return QString::fromLocal8Bit(Tool.readAllStandardOutput());
  }

  std::vector<QString> Search(const QStringList& Criteria, bool OnlyVisible = false) {
    QStringList Args{QStringLiteral("search")};
    if (OnlyVisible) Args << QStringLiteral("--onlyvisible");
    Args << Criteria;
    std::vector<QString> Windows;
    if (const auto Out = Xdotool(Args))
      for (const QString& Line : Out->split('\n', Qt::SkipEmptyParts)) Windows.push_back(Line.trimmed());
    return Windows;
  }

  std::optional<TRect> Geometry(const QString& Window) {
    const auto Out = Xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), Window});
    if (!Out) return std::nullopt;
    std::map<QString, int> Values;
    for (const QString& Line : Out->split('\n', Qt::SkipEmptyParts)) {
      const qsizetype Eq = Line.indexOf('=');
      if (Eq > 0) Values[Line.left(Eq)] = Line.mid(Eq + 1).toInt();
    }
    return TRect{Values["X"], Values["Y"], Values["WIDTH"], Values["HEIGHT"]};
  }

  bool MainWindowVisible() { return !Search({QStringLiteral("--name"), QStringLiteral("^Quillan 1\\.4e$")}, true).empty(); }

  // The icon: a small visible window of the program other than its main
  // window, once trayer has embedded it.
  std::optional<TRect> FindIcon(const QString& MainWindow) {
    for (const QString& Window : Search({QStringLiteral("--classname"), QStringLiteral("^quillan$")}, true)) {
      if (Window == MainWindow) continue;
      const auto Rect = Geometry(Window);
      if (Rect && Rect->Width > 1 && Rect->Height > 1 && Rect->Width <= 64 && Rect->Height <= 64) return Rect;
    }
    return std::nullopt;
  }

  bool StartProgram(const std::string& Settings) {
    const QString Exe = QString::fromStdString(Temp.File("quillan"));
    if (!QFile::copy(QStringLiteral(QUILLAN_EXECUTABLE), Exe)) return false;
    QFile::setPermissions(Exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    WriteWholeFile(Temp.File("quillan.ini"), Settings);
    Program.setProcessEnvironment(DisplayEnv());
    Program.setWorkingDirectory(QString::fromStdString(Temp.Path()));
    Program.setProcessChannelMode(QProcess::MergedChannels);
    Program.start(Exe, {});
    return Program.waitForStarted(StartTimeoutMs);
  }

  void Click(QPoint At, int Button, int Count) {
    ASSERT_TRUE(Xdotool({QStringLiteral("mousemove"), QString::number(At.x()), QString::number(At.y()),
                         QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(Count),
                         QStringLiteral("--delay"), QStringLiteral("60"), QString::number(Button)}));
  }

  TTempDir Temp;
  QString Display;
  QProcess Server;
  QProcess Tray;
  QProcess Program;
};

TEST_F(TrayXvfbTest, DoubleClickTogglesTheWindowAndTheMenuExitSavesHidden) {
  ASSERT_TRUE(StartProgram("[General]\r\nHidden=0\r\nConnect=0\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return MainWindowVisible(); }, StartTimeoutMs)) << Program.readAll().toStdString();
  const std::vector<QString> Main = Search({QStringLiteral("--name"), QStringLiteral("^Quillan 1\\.4e$")}, true);
  ASSERT_EQ(Main.size(), 1u);
  const auto Placed = Geometry(Main.front());
  std::optional<TRect> Icon;
  ASSERT_TRUE(WaitUntil([&] { return (Icon = FindIcon(Main.front())).has_value(); }, StartTimeoutMs))
      << "the icon never appeared in the notification area";
  const QPoint At = Icon->Centre();

  // A single click does nothing.
  Click(At, 1, 1);
  SpinFor(700);
  EXPECT_TRUE(MainWindowVisible());

  Click(At, 1, 2);
  EXPECT_TRUE(WaitUntil([&] { return !MainWindowVisible(); }, ActionTimeoutMs)) << "double-click did not hide";
  Click(At, 1, 2);
  ASSERT_TRUE(WaitUntil([&] { return MainWindowVisible(); }, ActionTimeoutMs)) << "double-click did not show";
  const auto Back = Geometry(Main.front());
  ASSERT_TRUE(Placed && Back);
  EXPECT_EQ(Back->X, Placed->X);
  EXPECT_EQ(Back->Y, Placed->Y);

  // Hidden again, then "Exit" from the icon's menu (the last item).
  Click(At, 1, 2);
  ASSERT_TRUE(WaitUntil([&] { return !MainWindowVisible(); }, ActionTimeoutMs));
  Click(At, 3, 1);
  ASSERT_TRUE(WaitUntil(
      [&] { return Search({QStringLiteral("--classname"), QStringLiteral("^quillan$")}, true).size() >= 2; },
      ActionTimeoutMs))
      << "the menu did not open";
  ASSERT_TRUE(Xdotool({QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return")}));
  ASSERT_TRUE(WaitUntil([&] { return Program.state() == QProcess::NotRunning; }, ActionTimeoutMs))
      << "the menu's Exit did not end the program";
  EXPECT_EQ(Program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(Program.exitCode(), 0);
  EXPECT_EQ(TIniFile(Temp.File("quillan.ini")).ReadString("General", "Hidden", ""), "1");
}

// Started again while it sits hidden in the tray, the program is not silent:
// the second start ends with 0 and the running one shows its window.
TEST_F(TrayXvfbTest, ASecondStartShowsTheWindowOfTheRunningOne) {
  ASSERT_TRUE(StartProgram("[General]\r\nHidden=1\r\nConnect=0\r\n"));
  const QString Socket = QString::fromStdString(Temp.File(".quillan.run/show"));
  ASSERT_TRUE(WaitUntil([&] { return QFile::exists(Socket) || Program.state() == QProcess::NotRunning; },
                        StartTimeoutMs));
  ASSERT_EQ(Program.state(), QProcess::Running) << Program.readAll().toStdString();
  SpinFor(700);
  ASSERT_FALSE(MainWindowVisible());

  QProcess Second;
  Second.setProcessEnvironment(DisplayEnv());
  Second.setWorkingDirectory(QString::fromStdString(Temp.Path()));
  Second.setProcessChannelMode(QProcess::MergedChannels);
  Second.start(QString::fromStdString(Temp.File("quillan")), {});
  ASSERT_TRUE(Second.waitForFinished(StartTimeoutMs));
  EXPECT_EQ(Second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(Second.exitCode(), 0);
  EXPECT_TRUE(Second.readAll().contains("already runs for this folder"));
  EXPECT_TRUE(WaitUntil([&] { return MainWindowVisible(); }, ActionTimeoutMs)) << "the window was not shown";

  Program.terminate();
  ASSERT_TRUE(Program.waitForFinished(ActionTimeoutMs));
  EXPECT_EQ(Program.exitCode(), 0);
  EXPECT_EQ(TIniFile(Temp.File("quillan.ini")).ReadString("General", "Hidden", ""), "0");
  // The socket goes with the instance.
  EXPECT_FALSE(QFile::exists(Socket));
}

}  // namespace

// A desktop without a notification area: a start with Hidden=1 would show
// nothing at all (no icon to come back from), so the window is shown, and
// standard error says why.
class NoTrayXvfbTest : public TrayXvfbTest {
protected:
  bool WithTray() const override { return false; }
};

TEST_F(NoTrayXvfbTest, HiddenStartShowsTheWindowAndSaysWhy) {
  ASSERT_TRUE(StartProgram("[General]\r\nHidden=1\r\nConnect=0\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return MainWindowVisible(); }, StartTimeoutMs)) << Program.readAll().toStdString();
  QByteArray Output;
  EXPECT_TRUE(WaitUntil(
      [&] {
        Output += Program.readAll();
        return Output.contains("Hidden=1, but this desktop has no notification area");
      },
      ActionTimeoutMs))
      << Output.toStdString();
  // Exit keeps the wish for a hidden start, for a desktop that has a tray.
  Program.terminate();
  ASSERT_TRUE(Program.waitForFinished(ActionTimeoutMs));
  EXPECT_EQ(TIniFile(Temp.File("quillan.ini")).ReadString("General", "Hidden", "?"), "1");
}
