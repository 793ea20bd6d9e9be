// The real program started as a user starts it: one instance per folder, and
// the settings written at exit.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/inifile.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

TEST(StartupTest, SecondStartFromTheSameFolderEndsAtOnceWithCodeZero) {
  TTempDir Temp;
  TProgram First(Temp.Path());
  ASSERT_TRUE(First.Start());
  ASSERT_TRUE(First.WaitUntilReady());

  TProgram Second(Temp.Path());
  ASSERT_TRUE(Second.Start());
  ASSERT_TRUE(Second.WaitForExit(10000));
  EXPECT_EQ(Second.ExitStatus(), QProcess::NormalExit);
  EXPECT_EQ(Second.ExitCode(), 0);
  EXPECT_NE(Second.Output().find("another instance (PID " + std::to_string(First.Pid())), std::string::npos)
      << Second.Output();
  EXPECT_TRUE(First.Running());
  // Without a window the first has nothing to show and listens for no call.
  EXPECT_FALSE(std::filesystem::exists(Temp.File(".quillan.run")));
  EXPECT_TRUE(First.Terminate());
}

TEST(StartupTest, FirstStartWithoutSettingsWritesTheDefaultsOnSigterm) {
  TTempDir Temp;
  TProgram Program(Temp.Path());
  ASSERT_TRUE(Program.Start());
  ASSERT_TRUE(Program.WaitUntilReady());
  ASSERT_TRUE(Program.Terminate());
  EXPECT_EQ(Program.ExitStatus(), QProcess::NormalExit);
  EXPECT_EQ(Program.ExitCode(), 0);

  TIniFile Ini(Temp.File("quillan.ini"));
  const std::pair<const char*, int> Expected[] = {
      {"Top", 10},     {"Left", 100},      {"COMPort", 0}, {"Baudrate", 4}, {"Parity", 2},   {"Databits", 4},
      {"Stopbits", 0}, {"FlowControl", 0}, {"TDMA", 9},    {"TXBuffer", 4}, {"Connect", 0},  {"LogTX", 0},
      {"LogRX", 0},    {"LogER", 0},       {"LogCC", 0}};
  for (const auto& [Key, Value] : Expected) EXPECT_EQ(Ini.ReadInteger("General", Key, -99), Value) << Key;
  EXPECT_EQ(Ini.ReadString("General", "Port", ""), "23");
  EXPECT_EQ(Ini.ReadString("General", "Delay", ""), "30");
  EXPECT_EQ(Ini.ReadString("General", "Length", ""), "1");
  EXPECT_EQ(Ini.ReadString("General", "File", "x"), "");
}

// Values from the file are taken whole, not cut to the edits' typing limits:
// a port written with leading zeros listens on that port and is saved back as
// written. A service's output starts without Qt's tray warning.
TEST(StartupTest, SettingsValuesAreTakenWholeAndSavedUnchanged) {
  TTempDir Temp;
  const uint16_t Port = UnusedLoopbackPort();
  char Padded[16];
  std::snprintf(Padded, sizeof Padded, "%07u", unsigned(Port));
  WriteWholeFile(Temp.File("quillan.ini"), std::string("[General]\nCOMPort=256\nTDMA=0\nConnect=1\nHidden=1\nPort=") +
                                               Padded + "\nDelay=0000300\n");
  TProgram Program(Temp.Path());
  ASSERT_TRUE(Program.Start());
  TLoopbackPeer* Connected = nullptr;
  std::unique_ptr<TLoopbackPeer> Client;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Client = std::make_unique<TLoopbackPeer>(Port);
        Connected = Client->IsOpen() ? Client.get() : nullptr;
        return Connected != nullptr;
      },
      10000))
      << "nothing listens on " << Port;
  ASSERT_TRUE(Program.Terminate());
  EXPECT_EQ(Program.Output().find("systemTrayWindowChanged"), std::string::npos);

  TIniFile Ini(Temp.File("quillan.ini"));
  EXPECT_EQ(Ini.ReadString("General", "Port", ""), Padded);
  EXPECT_EQ(Ini.ReadString("General", "Delay", ""), "0000300");
}

}  // namespace
