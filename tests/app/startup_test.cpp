// The real program started as a user starts it: one instance per folder, and
// the settings written at exit.

#include <gtest/gtest.h>

#include "platform/inifile.h"
#include "tests/support/files.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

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
  EXPECT_EQ(Second.Output(), "");
  EXPECT_TRUE(First.Running());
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

}  // namespace
