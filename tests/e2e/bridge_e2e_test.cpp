// Journeys of a user through the real program: clients on loopback, a
// pseudo-terminal as the device, the files it reads and writes.

#include <random>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/tshark.h"

namespace {

// A seeded mt19937 gives the same bytes on every run, and masking each draw to its low 8 bits
// spreads them over all byte values.
std::string RandomBytes(size_t Count, unsigned Seed) {
  std::mt19937 Random(Seed);
  std::string Bytes(Count, '\0');
  for (char& Byte : Bytes) Byte = static_cast<char>(Random() & 0xff);
  Bytes[0] = '\0';  // zero bytes pass unchanged too
  return Bytes;
}

// The exact texts a client gets on being refused and on being admitted; the tests compare whole
// reads against them.
const char* const Denied = "\r\nYou do not have access to the remote serial port at this time, please wait.\r\n";
const char* const Allowed = "\r\nYou have gained access to the remote serial port now.\r\n";

struct ModeCase {
  const char* Name;
  // Written as the TDMA setting; the instantiation pairs each index with the name of its mode.
  int TdmaIndex;
};

class ModeE2ETest : public E2ETest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeE2ETest, BytesPassUnchangedBothWays) {
  WriteSettings({{"TDMA", std::to_string(GetParam().TdmaIndex)}});
  StartProgram();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());

  // The client speaks first: in the timed modes that makes it the holder.
  const std::string Request = RandomBytes(48 * 1024, 1);
  // 48 KiB one way and 40 KiB back, each compared byte for byte, so any change or loss in either
  // direction fails the test.
  ASSERT_TRUE(Client.Send(Request, 5000));
  EXPECT_EQ(Device->ReadExactly(Request.size(), 10000), Request);

  const std::string Answer = RandomBytes(40 * 1024, 2);
  ASSERT_TRUE(Device->WriteAll(Answer, 10000));
  ASSERT_TRUE(Client.ReadAtLeast(Answer.size(), 10000));
  EXPECT_EQ(Client.Received(), Answer);
  StopProgram();
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeE2ETest,
                         ::testing::Values(ModeCase{"None", 0}, ModeCase{"Strictly1", 1},
                                           ModeCase{"Strictly1i", 2}, ModeCase{"Slot100ms", 3},
                                           ModeCase{"Slot1s", 6}, ModeCase{"Rds", 9}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(E2ETest, BanListRefusesAndVipListReadmits) {
  WriteWholeFile(Temp.File("quillan.ban"), "*\n");
  WriteWholeFile(Temp.File("quillan.vip"), "127.0.0.5\r\n");
  WriteSettings({});
  StartProgram();
  TLoopbackPeer Vip(Port, "127.0.0.5");
  TLoopbackPeer Other(Port, "127.0.0.9");
  ASSERT_TRUE(Vip.IsOpen() && Other.IsOpen());

  ASSERT_TRUE(Other.Send("banned bytes"));
  ASSERT_TRUE(Vip.Send("vip bytes"));
  // Other sent first, yet the device reads exactly the nine bytes of "vip bytes".
  EXPECT_EQ(Device->ReadExactly(9, 5000), "vip bytes");
  ASSERT_TRUE(Device->WriteAll("answer"));
  ASSERT_TRUE(Vip.ReadAtLeast(6, 5000));
  EXPECT_EQ(Vip.Received(), "answer");
  // Leaves time for any stray bytes to arrive before both sides are checked empty.
  SpinFor(300);
  Other.ReadAvailable();
  EXPECT_EQ(Other.Received(), "");
  EXPECT_EQ(Device->ReadAvailable(), "");
  StopProgram();
}

TEST_F(E2ETest, StrictlyOneWithInfoTellsRefusedAndAdmittedClients) {
  // TDMA 2 is the Strictly1i mode: First holds access, Second is refused as it connects and
  // admitted when First closes.
  WriteSettings({{"TDMA", "2"}});
  StartProgram();
  TLoopbackPeer First(Port);
  ASSERT_TRUE(First.IsOpen());
  TLoopbackPeer Second(Port);
  ASSERT_TRUE(Second.ReadAtLeast(strlen(Denied), 5000));
  EXPECT_EQ(Second.Received(), Denied);
  Second.ClearReceived();

  First.Close();
  ASSERT_TRUE(Second.ReadAtLeast(strlen(Allowed), 5000));
  EXPECT_EQ(Second.Received(), Allowed);
  First.ReadAvailable();
  EXPECT_EQ(First.Received(), "");
  StopProgram();
}

TEST_F(E2ETest, LogFileGetsConnectionRecordsAndCaptures) {
  WriteSettings({{"LogCC", "1"}, {"LogTX", "1"}, {"File", "activity.txt"}});
  // The file already holds "earlier"; the program appends after it, starting with CRLF, rather
  // than replacing it.
  WriteWholeFile(Temp.File("activity.txt"), "earlier");
  StartProgram();
  {
    TLoopbackPeer Client(Port);
    ASSERT_TRUE(Client.Send("PS=1\r"));
    EXPECT_EQ(Device->ReadExactly(5, 5000), "PS=1\r");
    Client.Close();
    // Gives the program time to log the disconnect before it is stopped.
    SpinFor(300);
  }
  StopProgram();
  const std::string Log = ReadWholeFile(Temp.File("activity.txt"));
  const std::string Connected = "earlier\r\nClient connected 127.0.0.1:" + std::to_string(Port) + " (";
  ASSERT_EQ(Log.substr(0, Connected.size()), Connected) << Log;
  // The captured "PS=1\r" sits between the connect record's closing parenthesis and the disconnect
  // record, each on its own CRLF line.
  const size_t Capture = Log.find(")\r\nPS=1\r\r\nClient disconnected 127.0.0.1:" + std::to_string(Port) + " (");
  EXPECT_NE(Capture, std::string::npos) << Log;
  EXPECT_EQ(Log.substr(Log.size() - 3), ")\r\n");
}

// A client on [::1]:Port beside one on 127.0.0.1:Port, through the program's
// one listening socket: bytes both ways, and its address bracketed where the
// program writes host and port, in the activity log and in the trace.
class Ipv6E2ETest : public E2ETest {
protected:
  void SetUp() override {
    // Skipped rather than failed on a machine with no IPv6 loopback.
    if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << NoIpv6Loopback;
  }

  // Runs both clients through the program writing its log to FileName;
  // returns the IPv6 client's local port.
  uint16_t RunBothFamilies(const std::string& FileName) {
    WriteSettings({{"LogCC", "1"}, {"LogTX", "1"}, {"LogRX", "1"}, {"File", FileName}});
    StartProgram();
    uint16_t SixPort = 0;
    {
      TLoopbackPeer Four(Port, "127.0.0.1");
      TLoopbackPeer Six(Port, "::1");
      // EXPECT rather than ASSERT, since gtest's ASSERT macros return from the function and so
      // need a void return type.
      EXPECT_TRUE(Four.IsOpen() && Six.IsOpen());
      // Read while Six is still open; the capture test filters on this port.
      SixPort = Six.LocalPort();
      EXPECT_TRUE(Six.Send("six\r"));
      EXPECT_EQ(Device->ReadExactly(4, 5000), "six\r");
      EXPECT_TRUE(Four.Send("four\r"));
      EXPECT_EQ(Device->ReadExactly(5, 5000), "four\r");
      EXPECT_TRUE(Device->WriteAll("ok\r\n"));
      EXPECT_TRUE(Six.ReadAtLeast(4, 5000));
      EXPECT_TRUE(Four.ReadAtLeast(4, 5000));
      EXPECT_EQ(Six.Received(), "ok\r\n");
      EXPECT_EQ(Four.Received(), "ok\r\n");
      Six.Close();
      Four.Close();
      SpinFor(300);
    }
    StopProgram();
    return SixPort;
  }
};

TEST_F(Ipv6E2ETest, ActivityLogWritesTheIpv6ClientBracketed) {
  RunBothFamilies("activity.txt");
  const std::string Log = ReadWholeFile(Temp.File("activity.txt"));
  const std::string At = ":" + std::to_string(Port) + " (";
  EXPECT_NE(Log.find("\r\nClient connected [::1]" + At), std::string::npos) << Log;
  EXPECT_NE(Log.find("\r\nClient disconnected [::1]" + At), std::string::npos) << Log;
  EXPECT_NE(Log.find("\r\nClient connected 127.0.0.1" + At), std::string::npos) << Log;
  // The IPv4 client is written plainly, never in its IPv4-mapped IPv6 form.
  EXPECT_EQ(Log.find("::ffff:"), std::string::npos) << Log;
}

TEST_F(Ipv6E2ETest, TraceHoldsIpv6PacketsForTheIpv6Client) {
  const uint16_t SixPort = RunBothFamilies("trace.pcapng");
  const std::string Six = "[::1]:" + std::to_string(SixPort), Server6 = "[::1]:" + std::to_string(Port);
  // The filter keeps only the IPv6 client's TCP packets; their payloads are split by direction and
  // the comments of every packet are gathered.
  const TSharkResult Read = ReadCapture(Temp.File("trace.pcapng"), "ipv6 && tcp.port==" + std::to_string(SixPort));
  ASSERT_TRUE(Read.Ran) << Read.Errors;
  ASSERT_EQ(Read.ExitCode, 0) << Read.Errors;
  std::string Up, Down, Comments;
  for (const TSharkPacket& Packet : Read.Packets) {
    if (Packet.Source == Six && Packet.Destination == Server6) Up += Packet.Payload;
    if (Packet.Source == Server6 && Packet.Destination == Six) Down += Packet.Payload;
    Comments += Packet.Comment + "\n";
  }
  EXPECT_EQ(Up, "six\r");
  EXPECT_EQ(Down, "ok\r\n");
  EXPECT_NE(Comments.find("Client connected [::1]:" + std::to_string(Port)), std::string::npos) << Comments;
  EXPECT_NE(Comments.find("Client disconnected [::1]:" + std::to_string(Port)), std::string::npos) << Comments;
  // The IPv4 client stays IPv4 in the same capture.
  const TSharkResult Four = ReadCapture(Temp.File("trace.pcapng"), "ip.src==127.0.0.1 && tcp.dstport==" + std::to_string(Port));
  ASSERT_TRUE(Four.Ran) << Four.Errors;
  std::string FourUp;
  for (const TSharkPacket& Packet : Four.Packets) FourUp += Packet.Payload;
  EXPECT_EQ(FourUp, "four\r");
}

TEST_F(E2ETest, SettingsSurviveARunAndConnectIsSaved) {
  // Each setting written before the start must come back unchanged after the stop, and the run
  // adds Connect = 1, the listening Port and COM1's device link under Ports.
  WriteSettings({{"TDMA", "6"}, {"Baudrate", "13"}, {"Delay", "25"}, {"LogER", "1"},
                 {"AccessDeniedMsg", "Go away"}});
  StartProgram();
  StopProgram();
  EXPECT_EQ(Setting("TDMA"), "6");
  EXPECT_EQ(Setting("Baudrate"), "13");
  EXPECT_EQ(Setting("Delay"), "25");
  EXPECT_EQ(Setting("LogER"), "1");
  EXPECT_EQ(Setting("Connect"), "1");
  EXPECT_EQ(Setting("Port"), std::to_string(Port));
  EXPECT_EQ(Setting("AccessDeniedMsg"), "Go away");
  EXPECT_EQ(TIniFile(Temp.File("quillan.ini")).ReadString("Ports", "COM1", ""), DeviceLink());
}

TEST_F(E2ETest, BusyTcpPortAtStartIsTakenOnceFreed) {
  WriteSettings({});
  // Another listener holds the port on all IPv4 addresses, so the program cannot listen when it
  // starts.
  auto Holder = std::make_unique<TLoopbackListener>(Port, "0.0.0.0");
  ASSERT_TRUE(Holder->IsOpen());
  // Started directly rather than through StartProgram, and it must get ready while its port is
  // taken.
  Program = std::make_unique<TProgram>(Temp.Path());
  ASSERT_TRUE(Program->Start());
  ASSERT_TRUE(Program->WaitUntilReady());
  Holder.reset();
  // The next attempt comes within the 20000 ms retry period.
  ASSERT_TRUE(WaitUntil([&] { return PortListening(Port); }, 25000));
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.Send("late"));
  EXPECT_EQ(Device->ReadExactly(4, 5000), "late");
  StopProgram();
}

TEST_F(E2ETest, DeviceThatDisappearsAndReturnsIsServedAgain) {
  WriteSettings({{"LogER", "1"}, {"File", "activity.txt"}});
  StartProgram();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.Send("one"));
  EXPECT_EQ(Device->ReadExactly(3, 5000), "one");

  // Closing the master takes the device away; a new pseudo-terminal is made and COM1's link is
  // pointed at it.
  Device->CloseMaster();
  Device = std::make_unique<TPtyPair>();
  LinkDevice();
  // The retry timer re-opens COM1 within its 20000 ms period.
  // Until then the client's bytes go nowhere; probe twice a second.
  bool Back = false;
  std::string Seen;
  // At most 70 probes of up to 500 ms each, 35 s in all, longer than the retry period; Seen keeps
  // everything read, so a "two" split across reads is still found.
  for (int Attempt = 0; Attempt < 70 && !Back; ++Attempt) {
    ASSERT_TRUE(Client.Send("two"));
    Back = WaitUntil([&] { return (Seen += Device->ReadAvailable()).find("two") != std::string::npos; }, 500);
  }
  // On failure the activity log, with error logging on, is printed.
  ASSERT_TRUE(Back) << ReadWholeFile(Temp.File("activity.txt"));
  ASSERT_TRUE(Device->WriteAll("back"));
  ASSERT_TRUE(Client.ReadAtLeast(4, 5000));
  EXPECT_NE(Client.Received().find("back"), std::string::npos);
  StopProgram();
}

}  // namespace
