// The installed launcher as a new user meets it: installed into a prefix of
// the test's own (bin/quillan, lib/quillan/quillan), started with a fresh
// HOME, it makes the user's folder with a settings file on port 2323 and a
// comment saying why, which the program reads and keeps; a settings file
// already there is left alone.

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>

#include "platform/inifile.h"
#include "platform/instancelock.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

class LauncherTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* Dir : {"prefix", "prefix/bin", "prefix/lib", "prefix/lib/quillan", "home"})
      ASSERT_EQ(::mkdir(Temp.File(Dir).c_str(), 0755), 0) << Dir;
    const std::string Source = QUILLAN_SOURCE_DIR;
    Install(Source + "/packaging/quillan.sh", "prefix/bin/quillan", true);
    Install(QUILLAN_EXECUTABLE, "prefix/lib/quillan/quillan", true);
    Install(Source + "/packaging/quillan.txt", "prefix/lib/quillan/quillan.txt", false);
  }

  void TearDown() override {
    if (Launcher.state() != QProcess::NotRunning) {
      Launcher.kill();
      Launcher.waitForFinished(5000);
    }
  }

  void Install(const std::string& From, const std::string& To, bool Executable) {
    const QString Target = QString::fromStdString(Temp.File(To));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(From), Target)) << From;
    QFile::Permissions Mode = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (Executable) Mode |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(Target, Mode));
  }

  std::string UserFolder() const { return Temp.File("home/.local/share/quillan/"); }

  // Starts the launcher as the user would, and waits until the program it
  // starts (the same process, after exec) holds the user's folder.
  void Start() {
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert(QStringLiteral("HOME"), QString::fromStdString(Temp.File("home")));
    Env.remove(QStringLiteral("XDG_DATA_HOME"));
    Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    Launcher.setProcessEnvironment(Env);
    Launcher.setProcessChannelMode(QProcess::MergedChannels);
    Launcher.start(QString::fromStdString(Temp.File("prefix/bin/quillan")), {});
    ASSERT_TRUE(Launcher.waitForStarted(10000));
    const std::string Lock = InstanceLockName(UserFolder());
    ASSERT_TRUE(WaitUntil(
        [&] {
          return RecordedLockHolder(Lock) == static_cast<pid_t>(Launcher.processId()) ||
                 Launcher.state() == QProcess::NotRunning;
        },
        15000));
    ASSERT_EQ(Launcher.state(), QProcess::Running) << Launcher.readAll().toStdString();
  }

  void Stop() {
    ::kill(static_cast<pid_t>(Launcher.processId()), SIGTERM);
    ASSERT_TRUE(Launcher.waitForFinished(15000));
    EXPECT_EQ(Launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(Launcher.exitCode(), 0);
  }

  TTempDir Temp;
  QProcess Launcher;
};

TEST_F(LauncherTest, ANewUsersFolderStartsOnPort2323AndSaysWhy) {
  Start();
  const std::string Made = ReadWholeFile(UserFolder() + "quillan.ini");
  EXPECT_EQ(Made.rfind("; Made by the launcher for a new user. Quillan's default TCP port is 23,\n", 0), 0u) << Made;
  EXPECT_NE(Made.find("needs no privilege"), std::string::npos) << Made;
  EXPECT_EQ(TIniFile(UserFolder() + "quillan.ini").ReadString("General", "Port", ""), "2323");
  EXPECT_EQ(ReadWholeFile(UserFolder() + "quillan.txt"), ReadWholeFile(Temp.File("prefix/lib/quillan/quillan.txt")));
  Stop();

  // The program read it (no copy kept: it was not changed while it ran)
  // and saved its settings into it, comment and port kept.
  const std::string Saved = ReadWholeFile(UserFolder() + "quillan.ini");
  EXPECT_EQ(Saved.rfind("; Made by the launcher", 0), 0u) << Saved;
  TIniFile After(UserFolder() + "quillan.ini");
  EXPECT_EQ(After.ReadString("General", "Port", ""), "2323");
  EXPECT_EQ(After.ReadString("General", "TDMA", ""), "9");
  EXPECT_FALSE(QFile::exists(QString::fromStdString(UserFolder() + "quillan.ini.bak")));
}

TEST_F(LauncherTest, AnExistingSettingsFileIsLeftAlone) {
  ASSERT_EQ(::mkdir(Temp.File("home/.local").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Temp.File("home/.local/share").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(UserFolder().c_str(), 0755), 0);
  WriteWholeFile(UserFolder() + "quillan.ini", "[General]\nPort=4000\n");
  Start();
  Stop();
  const std::string Saved = ReadWholeFile(UserFolder() + "quillan.ini");
  EXPECT_EQ(Saved.find("Made by the launcher"), std::string::npos) << Saved;
  EXPECT_EQ(TIniFile(UserFolder() + "quillan.ini").ReadString("General", "Port", ""), "4000");
}

}  // namespace
