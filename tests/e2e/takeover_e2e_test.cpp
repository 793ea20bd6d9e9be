// Takeover=1 in the real program: under "Strictly 1" and "Strictly 1i" a
// host that reconnects takes the place of its own old connection at once.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace {

const char* const Denied = "\r\nYou do not have access to the remote serial port at this time, please wait.\r\n";

struct TakeoverModeCase {
  const char* Name;
  const char* Tdma;
  bool Informed;
};

void PrintTo(const TakeoverModeCase& C, std::ostream* Out) { *Out << C.Name; }

class TakeoverE2ETest : public E2ETest, public ::testing::WithParamInterface<TakeoverModeCase> {};

TEST_P(TakeoverE2ETest, ReconnectingHostTakesThePlaceOfItsOldConnection) {
  const TakeoverModeCase& C = GetParam();
  WriteSettings({{"TDMA", C.Tdma}, {"Takeover", "1"}, {"LogCC", "1"}, {"File", "activity.txt"}});
  StartProgram();
  TLoopbackPeer Old(Port, "127.0.0.5");
  ASSERT_TRUE(Old.Send("old"));
  ASSERT_EQ(Device->ReadExactly(3, 5000), "old");
  TLoopbackPeer Other(Port, "127.0.0.6");
  ASSERT_TRUE(Other.IsOpen());
  if (C.Informed) {
    ASSERT_TRUE(Other.ReadAtLeast(strlen(Denied), 5000));
    EXPECT_EQ(Other.Received(), Denied);
  }

  TLoopbackPeer Again(Port, "127.0.0.5");
  ASSERT_TRUE(Again.IsOpen());
  EXPECT_NE(Old.WaitForEnd(5000), TLoopbackPeer::TEnd::Open);
  ASSERT_TRUE(Other.Send("waits"));
  ASSERT_TRUE(Again.Send("again"));
  EXPECT_EQ(Device->ReadExactly(5, 5000), "again");
  SpinFor(200);
  EXPECT_EQ(Device->ReadAvailable(), "");
  // Nobody was told anything more: the newcomer is served, the other still waits.
  Again.ReadAvailable();
  Other.ReadAvailable();
  EXPECT_EQ(Again.Received(), "");
  EXPECT_EQ(Other.Received(), C.Informed ? Denied : "");
  StopProgram();

  const std::string Log = ReadWholeFile(Temp.File("activity.txt"));
  const std::string Listen = ":" + std::to_string(Port) + " (";
  size_t At = 0;
  for (const char* Record : {"Client connected 127.0.0.5", "Client connected 127.0.0.6", "Client disconnected 127.0.0.5",
                             "Client connected 127.0.0.5"}) {
    At = Log.find(std::string("\r\n") + Record + Listen, At);
    ASSERT_NE(At, std::string::npos) << Record << "\n" << Log;
    ++At;
  }
}

// A host that reconnects again and again, one record per connection and
// never a close of its own: each takeover ends the connection before as an
// orderly close would, so every record reaches the device, in order.
TEST_F(E2ETest, TakeoverLosesNothingTheOldConnectionSent) {
  WriteSettings({{"TDMA", "1"}, {"Takeover", "1"}});
  StartProgram();
  std::vector<std::unique_ptr<TLoopbackPeer>> Connections;
  std::string Sent;
  for (int I = 0; I < 200; ++I) {
    const std::string Record = "record " + std::to_string(1000 + I) + "\n";
    Connections.push_back(std::make_unique<TLoopbackPeer>(Port, "127.0.0.5"));
    ASSERT_TRUE(Connections.back()->Send(Record)) << I;
    Sent += Record;
  }
  EXPECT_EQ(Device->ReadExactly(Sent.size(), 20000), Sent) << Program->Output();
  StopProgram();
}

INSTANTIATE_TEST_SUITE_P(Modes, TakeoverE2ETest,
                         ::testing::Values(TakeoverModeCase{"Strictly1", "1", false},
                                           TakeoverModeCase{"Strictly1i", "2", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
