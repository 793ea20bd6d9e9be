// The real program read over AT-SPI, as a screen reader reads it: on a
// private Xvfb display, in a session bus of its own (dbus-run-session), with
// Qt's accessibility on. atspi_read.py starts the program, types keys with
// xdotool and writes what it read as JSON; the checks are here.
//
// Skipped when Xvfb, xdotool, dbus-run-session or Debian's python3 is
// missing, or when the accessibility bus cannot start. Every process is
// started by the test and ended by its own handle.

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

#ifndef QUILLAN_EXECUTABLE
#error "QUILLAN_EXECUTABLE must name the built program"
#endif

namespace {

constexpr int StartTimeoutMs = 15000;
// The reader's own waits add up to well under this.
constexpr int ReadTimeoutMs = 240000;
// Debian's python3, where python3-pyatspi installs; a python3 earlier in
// PATH (a version manager's) does not see it.
const char* const SystemPython = "/usr/bin/python3";

void EndProcess(QProcess& Process) {
  if (Process.state() == QProcess::NotRunning) return;
  Process.terminate();
  if (!Process.waitForFinished(3000)) {
    Process.kill();
    Process.waitForFinished(3000);
  }
}

class AtspiXvfbTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* Tool : {"Xvfb", "xdotool", "dbus-run-session"})
      if (QStandardPaths::findExecutable(QString::fromLatin1(Tool)).isEmpty()) GTEST_SKIP() << Tool << " is not installed";
    if (!QFile::exists(QString::fromLatin1(SystemPython))) GTEST_SKIP() << SystemPython << " is not installed";
    ASSERT_TRUE(StartDisplay());
  }
  void TearDown() override {
    EndProcess(Reader);
    EndProcess(Server);
  }

  bool StartDisplay() {
    Server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp")});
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

  // Runs the reader on the program in the test's folder; its JSON.
  QJsonObject Read(uint16_t Port) {
    WriteWholeFile(Temp.File("quillan.ini"),
                   "[General]\nConnect=1\nCOMPort=256\nTDMA=0\nPort=" + std::to_string(Port) + "\n");
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert(QStringLiteral("DISPLAY"), Display);
    Env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    Env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    Env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    Reader.setProcessEnvironment(Env);
    Reader.start(QStringLiteral("dbus-run-session"),
                 {QStringLiteral("--"), QString::fromLatin1(SystemPython),
                  QStringLiteral(QUILLAN_SOURCE_DIR "/tests/app/atspi_read.py"), QStringLiteral(QUILLAN_EXECUTABLE),
                  QString::fromStdString(Temp.Path()), QString::number(Port)});
    if (!Reader.waitForFinished(ReadTimeoutMs)) return {};
    Errors = Reader.readAllStandardError();
    const QByteArray Output = Reader.readAllStandardOutput();
    const QByteArray Last = Output.trimmed().split('\n').last();
    return QJsonDocument::fromJson(Last).object();
  }

  // The node named Name with Role; an empty object when there is none.
  static QJsonObject Node(const QJsonObject& Read, const QString& Name, const QString& Role) {
    for (const QJsonValue& Value : Read[QStringLiteral("nodes")].toArray()) {
      const QJsonObject Node = Value.toObject();
      if (Node[QStringLiteral("name")].toString() == Name && Node[QStringLiteral("role")].toString() == Role) return Node;
    }
    return {};
  }

  TTempDir Temp;
  QString Display;
  QProcess Server;
  QProcess Reader;
  QByteArray Errors;
};

TEST_F(AtspiXvfbTest, NamesRolesTabOrderMnemonicsAndTheClientMenuAsAScreenReaderMeetsThem) {
  const QJsonObject Window = Read(UnusedLoopbackPort());
  ASSERT_FALSE(Window.isEmpty()) << "no answer from the reader: " << Errors.toStdString();
  if (Window.contains(QStringLiteral("skip"))) GTEST_SKIP() << Window[QStringLiteral("skip")].toString().toStdString();
  ASSERT_FALSE(Window.contains(QStringLiteral("error"))) << QJsonDocument(Window).toJson().toStdString() << Errors.toStdString();

  // "Run!" was pressed at start and is off: the focus shows on "Stop".
  EXPECT_EQ(Window[QStringLiteral("start_focus")].toString(), "Stop");

  const std::pair<const char*, const char*> Controls[] = {
      {"COM Port", "combo box"},    {"Baudrate", "combo box"},          {"Databits", "combo box"},
      {"Parity", "combo box"},      {"Stopbits", "combo box"},          {"Flow Control", "combo box"},
      {"Tx Buffer Size", "combo box"}, {"Min. Delay", "text"},          {"Max. Length", "text"},
      {"Clients connected", "list"}, {"Connections", "check box"},      {"Capture TX Line", "check box"},
      {"Capture RX Line", "check box"}, {"Errors", "check box"},        {"Choose the Log File", "push button"},
      {"Disable the Log File", "push button"}, {"Server Port", "text"}, {"TDMA", "combo box"},
      {"Run!", "push button"},      {"Stop", "push button"},            {"Hide", "push button"},
      {"Exit", "push button"},      {"Info", "push button"}};
  for (const auto& [Name, Role] : Controls) {
    const QJsonObject Control = Node(Window, QString::fromLatin1(Name), QString::fromLatin1(Role));
    EXPECT_FALSE(Control.isEmpty()) << Name << " (" << Role << ") not found";
    EXPECT_TRUE(Control[QStringLiteral("focusable")].toBool()) << Name;
  }
  // No list is announced by its value.
  for (const char* Value : {"None", "8", "2400", "1", "16 kB", "(None)", "(Null)"})
    EXPECT_TRUE(Node(Window, QString::fromLatin1(Value), QStringLiteral("combo box")).isEmpty()) << Value;
  // The empty "Last:" value is labelled by its caption, not named "Statistics".
  const QJsonObject Last = Node(Window, QStringLiteral("Last:"), QStringLiteral("label"));
  EXPECT_TRUE(Node(Window, QStringLiteral("Statistics"), QStringLiteral("label")).isEmpty());
  bool LastLabelled = false;
  for (const QJsonValue& Value : Window[QStringLiteral("nodes")].toArray())
    if (Value.toObject()[QStringLiteral("labelled_by")].toArray().contains(QStringLiteral("Last:"))) LastLabelled = true;
  EXPECT_TRUE(LastLabelled);
  EXPECT_FALSE(Last.isEmpty());
  // The buttons' mnemonics are their key bindings.
  const QJsonObject Stop = Node(Window, QStringLiteral("Stop"), QStringLiteral("push button"));
  EXPECT_EQ(Stop[QStringLiteral("key")].toString(), "Alt+S") << QJsonDocument(Stop).toJson().toStdString();
  const QJsonObject Parity = Node(Window, QStringLiteral("Parity"), QStringLiteral("combo box"));
  EXPECT_TRUE(Parity[QStringLiteral("key")].toString().contains(QStringLiteral("Alt+P")))
      << QJsonDocument(Parity).toJson().toStdString();

  // Once round with Tab, column by column.
  QStringList Cycle;
  for (const QJsonValue& Name : Window[QStringLiteral("tab_cycle")].toArray()) Cycle << Name.toString();
  // "Stop" was pressed before and is off.
  QStringList Expected;
  for (const auto& [Name, Role] : Controls)
    if (std::string(Name) != "Stop") Expected << QString::fromLatin1(Name);
  ASSERT_GE(Cycle.size(), Expected.size()) << Cycle.join(QStringLiteral(", ")).toStdString();
  const qsizetype First = Cycle.indexOf(QStringLiteral("COM Port"));
  ASSERT_GE(First, 0) << Cycle.join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(Cycle.mid(First, Expected.size()), Expected) << Cycle.join(QStringLiteral(", ")).toStdString();

  EXPECT_EQ(Window[QStringLiteral("alt_p")].toString(), "Parity");
  QStringList Menu;
  for (const QJsonValue& Item : Window[QStringLiteral("client_menu")].toArray()) Menu << Item.toString();
  EXPECT_EQ(Menu, QStringList({QStringLiteral("Disconnect"), QStringLiteral("Copy address")}));
}

}  // namespace
