// The journal's lines of a session, as a service writes them on standard
// error: the client by its own address and port, no time of their own, the
// device and its line settings at the session's start; and the log file's
// records beside them, unchanged.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "bridge/settingsmap.h"
#include "log/timestamp.h"
#include "platform/journal.h"
#include "tests/bridge/log_fixture.h"
#include "tests/support/stderrcapture.h"

using namespace quillan;

namespace {

class JournalLinesTest : public TBridgeLogTest {
protected:
  void SetUp() override {
    TBridgeLogTest::SetUp();
    SetJournalLines(true);
  }
  void TearDown() override {
    SetJournalLines(false);
    TBridgeLogTest::TearDown();
  }

  static bool Has(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }
};

TEST_F(JournalLinesTest, ClientLinesNameTheClientsOwnPortAndNoTime) {
  UseLogFile("log.txt");
  Change([](TBridgeSettings& S) { S.LogConnections = true; });
  StderrCapture Capture;
  ASSERT_TRUE(StartNullSession());
  TBridgeClient* Client = Connect("127.0.0.5");
  ASSERT_NE(Client, nullptr);
  const std::string Own = "127.0.0.5:" + std::to_string(Client->LocalPort());
  ASSERT_TRUE(Disconnect(Client));
  PressStop();
  const std::string Err = Capture.Text();

  EXPECT_TRUE(Has(Err, "<6>Client connected " + Own + "\n")) << Err;
  EXPECT_TRUE(Has(Err, "<6>Client disconnected " + Own + "\n")) << Err;
  EXPECT_TRUE(Has(Err, "<6>Device selected is 'Null'\n")) << Err;
  EXPECT_TRUE(Has(Err, "<6>Session started: port " + std::to_string(Port) + ", (Null)\n")) << Err;
  // The journal stamps its lines: no time in brackets on any of ours.
  EXPECT_FALSE(std::regex_search(Err, std::regex(R"(\(\d)"))) << Err;

  // The log file keeps its records as they were: the server's port, the time.
  const std::string Log = ReadWholeFile(LogPath());
  const std::string Server = "127.0.0.5:" + std::to_string(Port) + " (";
  EXPECT_TRUE(Has(Log, "\r\nClient connected " + Server)) << Log;
  EXPECT_TRUE(Has(Log, "\r\nClient disconnected " + Server)) << Log;
  EXPECT_FALSE(Has(Log, Own)) << Log;
}

struct SessionLineCase {
  const char* Name;
  int Baudrate, Databits, Parity, Stopbits, FlowControl;  // list positions
  const char* Settings;                                     // what the line says after "at "
};

void PrintTo(const SessionLineCase& C, std::ostream* Out) { *Out << C.Name; }

const SessionLineCase kSessionLines[] = {
    {"Plain", 12, 4, 2, 0, 0, "115200 8N1"},
    {"EvenSevenTwo", 6, 3, 0, 2, 0, "9600 7E2"},
    {"NewRateWithCts", 17, 4, 2, 0, 1, "921600 8N1, flow control CTS"},
    {"MarkXonXoff", 4, 4, 3, 0, 4, "2400 8M1, flow control Xon/Xoff"},
};

class SessionLineTest : public JournalLinesTest, public ::testing::WithParamInterface<SessionLineCase> {};

TEST_P(SessionLineTest, NamesTheDevicePathAndLineSettings) {
  const SessionLineCase& C = GetParam();
  UseLogFile("");
  StderrCapture Capture;
  UsePty(0);
  UseFreePort();
  Change([&](TBridgeSettings& S) {
    S.Baudrate = C.Baudrate;
    S.Databits = C.Databits;
    S.Parity = C.Parity;
    S.Stopbits = C.Stopbits;
    S.FlowControl = C.FlowControl;
  });
  ASSERT_TRUE(PressRun());
  PressStop();
  const std::string Err = Capture.Text();
  const std::string Path = Pty->SlavePath();
  EXPECT_TRUE(Has(Err, "<6>COM port opened: COM1 = " + Path + "\n")) << Err;
  EXPECT_TRUE(Has(Err, "<6>Session started: port " + std::to_string(Port) + ", COM1 = " + Path + " at " + C.Settings +
                           "\n"))
      << Err;
}

INSTANTIATE_TEST_SUITE_P(Settings, SessionLineTest, ::testing::ValuesIn(kSessionLines),
                         [](const auto& Info) { return std::string(Info.param.Name); });

size_t Occurrences(const std::string& Text, const std::string& Part) {
  size_t Count = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++Count;
  return Count;
}

// A device lost and opened again goes on with the session that runs: the
// journal says the port opened, as the log's record does, and tells of one
// session, started once and stopped once.
TEST_F(JournalLinesTest, AReopenIsNoNewSession) {
  UseLogFile("");
  StderrCapture Capture;
  UsePty(0);
  UseFreePort();
  ASSERT_TRUE(PressRun());
  Pty->CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return !Bridge.DeviceOpen(); }, 3000));
  UsePty(0);
  Dispatch([&] { Bridge.DeviceAppeared(); });
  ASSERT_TRUE(Bridge.DeviceOpen());
  PressStop();
  const std::string Err = Capture.Text();
  EXPECT_EQ(Occurrences(Err, "COM port opened: COM1 = "), 2u) << Err;
  EXPECT_EQ(Occurrences(Err, "Session started"), 1u) << Err;
  EXPECT_EQ(Occurrences(Err, "Session stopped"), 1u) << Err;
}

// A failure's journal line is its record's text without the time; the
// record in the log keeps its time.
TEST_F(JournalLinesTest, ASocketErrorHasNoTimeInTheJournal) {
  StartLog();
  LogErrors();
  StderrCapture Capture;
  EXPECT_TRUE(MatchesWithStamp(
      TStampStyle::Short, [this] { Dispatch([this] { Bridge.SocketError(10054, "Connection reset by peer"); }); },
      [this] { return StopLog(); },
      [](const std::string& Stamp) { return "\r\nSocket Error 10054 - Connection reset by peer (" + Stamp + ")\r\n"; }));
  EXPECT_EQ(Capture.Text(), "<3>Socket Error 10054 - Connection reset by peer\n");
}

}  // namespace
