// SIGHUP to the real program, as "systemctl reload" and a log rotation send
// it: the log file is reopened (a client streaming meanwhile loses no byte
// and doubles none across the two files), the ban and VIP lists are read
// again and refuse a connected client from its next chunk on, and a list
// that cannot be read keeps the lists in force and says so on standard
// error. The program, its session and its clients go on.

#include <csignal>
#include <cstdio>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

#include "tests/e2e/e2e_fixture.h"

namespace {

bool SendHangUp(const TProgram& Program) { return ::kill(static_cast<pid_t>(Program.Pid()), SIGHUP) == 0; }

// Eight bytes each, numbered: a cut inside one shows.
std::string Message(int Number) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "M%06d\n", Number);
  return Text;
}

TEST_F(E2ETest, HangUpReopensTheLogWhileAClientStreams) {
  WriteSettings({{"LogTX", "1"}, {"File", "activity.txt"}});
  StartProgram();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());

  constexpr int Count = 2000;
  std::string Sent;
  std::string AtDevice;
  for (int I = 0; I < Count; ++I) {
    if (I == Count / 2) {
      ASSERT_EQ(std::rename(Temp.File("activity.txt").c_str(), Temp.File("activity.txt.1").c_str()), 0);
      ASSERT_TRUE(SendHangUp(*Program));
    }
    Sent += Message(I);
    ASSERT_TRUE(Client.Send(Message(I)));
    // Small sends, read as they come, so that the log's records are whole
    // messages and the reload falls somewhere in the stream.
    if (I % 50 == 0) SpinFor(2);
    AtDevice += Device->ReadAvailable();
  }
  ASSERT_TRUE(WaitUntil([&] { return (AtDevice += Device->ReadAvailable()).size() >= Sent.size(); }, 10000));
  EXPECT_EQ(AtDevice, Sent);
  EXPECT_TRUE(Program->Running());
  StopProgram();

  const std::string Before = ReadWholeFile(Temp.File("activity.txt.1"));
  const std::string After = ReadWholeFile(Temp.File("activity.txt"));
  EXPECT_FALSE(Before.empty());
  ASSERT_FALSE(After.empty());
  EXPECT_EQ(Before + After, Sent);
  // The new file starts with a whole record.
  EXPECT_EQ(After.front(), 'M');
  EXPECT_EQ(After.size() % 8, 0u);
}

TEST_F(E2ETest, HangUpPutsAChangedBanListInForce) {
  WriteSettings({});
  StartProgram();
  TLoopbackPeer Five(Port, "127.0.0.5");
  TLoopbackPeer Six(Port, "127.0.0.6");
  ASSERT_TRUE(Five.IsOpen() && Six.IsOpen());
  ASSERT_TRUE(Five.Send("a"));
  ASSERT_EQ(Device->ReadExactly(1, 5000), "a");

  WriteWholeFile(Temp.File("quillan.ban"), "127.0.0.5\n");
  ASSERT_TRUE(SendHangUp(*Program));
  std::string Err;
  ASSERT_TRUE(WaitForOutput(*Program, Err, "<6>Lists read again: 1 ban, 0 VIP")) << Err;
  // The refused chunk first; the served one after it shows it was dropped.
  ASSERT_TRUE(Five.Send("b"));
  SpinFor(50);
  ASSERT_TRUE(Six.Send("c"));
  EXPECT_EQ(Device->ReadExactly(1, 5000), "c");
  SpinFor(200);
  EXPECT_EQ(Device->ReadAvailable(), "");
  EXPECT_TRUE(Program->Running());
  StopProgram();
}

struct UnreadableCase {
  const char* Name;
  bool Fifo;  // else a folder
  const char* Reason;
};

void PrintTo(const UnreadableCase& C, std::ostream* Out) { *Out << C.Name; }

class UnreadableListE2ETest : public E2ETest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableListE2ETest, KeepsTheListsInForceAndSaysSo) {
  const UnreadableCase& C = GetParam();
  const std::string Ban = Temp.File("quillan.ban");
  WriteWholeFile(Ban, "127.0.0.5\n");
  WriteSettings({});
  StartProgram();
  TLoopbackPeer Five(Port, "127.0.0.5");
  TLoopbackPeer Six(Port, "127.0.0.6");
  ASSERT_TRUE(Five.IsOpen() && Six.IsOpen());

  std::filesystem::remove(Ban);
  ASSERT_EQ(C.Fifo ? ::mkfifo(Ban.c_str(), 0644) : ::mkdir(Ban.c_str(), 0755), 0);
  ASSERT_TRUE(SendHangUp(*Program));
  std::string Err;
  ASSERT_TRUE(WaitForOutput(*Program, Err,
                            "<3>Cannot read the ban list " + Ban + ": " + C.Reason + "; the lists in force are kept"))
      << Err;
  ASSERT_TRUE(Five.Send("b"));
  SpinFor(50);
  ASSERT_TRUE(Six.Send("c"));
  EXPECT_EQ(Device->ReadExactly(1, 5000), "c");
  SpinFor(200);
  EXPECT_EQ(Device->ReadAvailable(), "");
  EXPECT_TRUE(Program->Running());
  StopProgram();
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableListE2ETest,
                         ::testing::Values(UnreadableCase{"Folder", false, "Is a directory"},
                                           UnreadableCase{"Fifo", true, "not a regular file"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
