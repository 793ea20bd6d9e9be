// The traffic trace read back by tshark: every byte in order with its source
// and destination, comments with the records and recipients, per-client
// filtering, and a capture cut off mid-block.

#include <gtest/gtest.h>

#include <QFile>

#include <string>
#include <vector>

#include "log/trace.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/tempdir.h"
#include "tests/support/tshark.h"

namespace {

constexpr uint32_t Loopback(uint8_t Last) { return 0x7F000000u | Last; }

const TTracePeer Alice{5, {Loopback(5), 40001}, {Loopback(1), 2323}};
const TTracePeer Bob{7, {Loopback(7), 40002}, {Loopback(1), 2323}};

// Every byte value, zero and CR LF included.
std::string AllBytes() {
  std::string Bytes;
  for (int V = 0; V < 256; ++V) Bytes += static_cast<char>(V);
  return Bytes;
}

// The payload of every packet from From to To, joined in capture order.
std::string Stream(const TSharkResult& Read, const std::string& From, const std::string& To) {
  std::string Bytes;
  for (const TSharkPacket& Packet : Read.Packets)
    if (Packet.Source == From && Packet.Destination == To) Bytes += Packet.Payload;
  return Bytes;
}

class TraceTest : public ::testing::Test {
protected:
  std::string Path() const { return Dir.File("trace.pcapng"); }

  // A session of two clients: both connect, both send, the device answers
  // one of them and then both, an error record, then both leave.
  void WriteSession() {
    TTraceFile Trace;
    ASSERT_TRUE(Trace.Open(Path(), 2323));
    Trace.Connected("\r\nClient connected 127.0.0.5:2323 (03/07/24 9:05:03)\r\n", Alice);
    Trace.Connected("\r\nClient connected 127.0.0.7:2323 (03/07/24 9:05:03)\r\n", Bob);
    Trace.Transmitted("PS=1\r", Alice);
    Trace.Transmitted(AllBytes(), Bob);
    Trace.Received("OK\r\n", {Alice}, TGatherEnd::Quiet);
    Trace.Received(Big, {Alice, Bob}, TGatherEnd::Length);
    Trace.Text("\r\nSocket Error 10054 - Connection reset by peer (03/07 9:05)\r\n", nullptr);
    Trace.Transmitted("TEXT=x\r", Alice);
    Trace.Disconnected("\r\nClient disconnected 127.0.0.5:2323 (03/07/24 9:05:04)\r\n", Alice);
    Trace.Disconnected("\r\nClient disconnected 127.0.0.7:2323 (03/07/24 9:05:04)\r\n", Bob);
    Trace.Close();
  }

  TTempDir Dir;
  // Longer than one segment, so it is split over several packets.
  const std::string Big = std::string(70000, 'r') + AllBytes();
};

TEST_F(TraceTest, EveryByteAppearsInOrderWithItsEnds) {
  WriteSession();
  const TSharkResult Read = ReadCapture(Path());
  ASSERT_TRUE(Read.Ran) << Read.Errors;
  ASSERT_EQ(Read.ExitCode, 0) << Read.Errors;
  EXPECT_EQ(Stream(Read, "127.0.0.5:40001", "127.0.0.1:2323"), "PS=1\rTEXT=x\r");
  EXPECT_EQ(Stream(Read, "127.0.0.7:40002", "127.0.0.1:2323"), AllBytes());
  EXPECT_EQ(Stream(Read, "127.0.0.1:2323", "127.0.0.5:40001"), "OK\r\n" + Big);
  EXPECT_EQ(Stream(Read, "127.0.0.1:2323", "127.0.0.7:40002"), Big);
}

TEST_F(TraceTest, CommentsCarryTheRecordsOwnersRecipientsAndEnds) {
  WriteSession();
  const TSharkResult Read = ReadCapture(Path());
  ASSERT_TRUE(Read.Ran) << Read.Errors;
  std::vector<std::string> Comments;
  for (const TSharkPacket& Packet : Read.Packets)
    if (!Packet.Comment.empty() && (Comments.empty() || Comments.back() != Packet.Comment))
      Comments.push_back(Packet.Comment);
  // tshark shows a comment's CR and LF as escapes.
  const std::vector<std::string> Expected = {
      "\\r\\nClient connected 127.0.0.5:2323 (03/07/24 9:05:03)\\r\\n",
      "\\r\\nClient connected 127.0.0.7:2323 (03/07/24 9:05:03)\\r\\n",
      "TX from connection 5",
      "TX from connection 7",
      "RX to [5] 127.0.0.5:40001; gathering ended by quiet time",
      "RX to [5] 127.0.0.5:40001, [7] 127.0.0.7:40002; gathering ended by length",
      "\\r\\nSocket Error 10054 - Connection reset by peer (03/07 9:05)\\r\\n",
      "TX from connection 5",
      "\\r\\nClient disconnected 127.0.0.5:2323 (03/07/24 9:05:04)\\r\\n",
      "\\r\\nClient disconnected 127.0.0.7:2323 (03/07/24 9:05:04)\\r\\n",
  };
  EXPECT_EQ(Comments, Expected);
}

// A display filter on one client's address and port selects exactly its
// packets: its connect, its bytes both ways, its leaving.
TEST_F(TraceTest, FilterOnOneClientSelectsExactlyItsTraffic) {
  WriteSession();
  const TSharkResult All = ReadCapture(Path());
  const TSharkResult Bobs = ReadCapture(Path(), "ip.addr==127.0.0.7 && tcp.port==40002");
  ASSERT_TRUE(Bobs.Ran) << Bobs.Errors;
  size_t Expected = 0;
  for (const TSharkPacket& Packet : All.Packets)
    if (Packet.Source == "127.0.0.7:40002" || Packet.Destination == "127.0.0.7:40002") ++Expected;
  ASSERT_EQ(Bobs.Packets.size(), Expected);
  for (const TSharkPacket& Packet : Bobs.Packets)
    EXPECT_TRUE(Packet.Source == "127.0.0.7:40002" || Packet.Destination == "127.0.0.7:40002") << Packet.Source;
  EXPECT_EQ(Stream(Bobs, "127.0.0.7:40002", "127.0.0.1:2323"), AllBytes());
  EXPECT_EQ(Stream(Bobs, "127.0.0.1:2323", "127.0.0.7:40002"), Big);
}

// Opening the capture again continues it with a new section.
TEST_F(TraceTest, ReopeningContinuesTheCapture) {
  for (const char* Bytes : {"first", "second"}) {
    TTraceFile Trace;
    ASSERT_TRUE(Trace.Open(Path(), 2323));
    Trace.Transmitted(Bytes, Alice);
  }
  const TSharkResult Read = ReadCapture(Path());
  ASSERT_EQ(Read.ExitCode, 0) << Read.Errors;
  EXPECT_EQ(Stream(Read, "127.0.0.5:40001", "127.0.0.1:2323"), "firstsecond");
}

struct CutCase {
  const char* Name;
  int Dropped;  // bytes cut from the end of the file
};

const CutCase kCutCases[] = {{"LastBlockTrailer", 1}, {"InsideLastPayload", 40}, {"InsideLastHeader", 100}};

class TraceCutTest : public TraceTest, public ::testing::WithParamInterface<CutCase> {};

// A capture cut off anywhere in its last block (power loss, kill -9 during
// a write) still shows every block before it.
TEST_P(TraceCutTest, CutOffCaptureIsReadableToItsLastWholeBlock) {
  {
    TTraceFile Trace;
    ASSERT_TRUE(Trace.Open(Path(), 2323));
    for (int I = 0; I < 20; ++I) Trace.Transmitted("chunk" + std::to_string(I) + ";", Alice);
    Trace.Transmitted(std::string(200, 'z'), Alice);  // the block that will be cut
  }
  std::string Bytes = ReadWholeFile(Path());
  Bytes.resize(Bytes.size() - size_t(GetParam().Dropped));
  WriteWholeFile(Path(), Bytes);

  const TSharkResult Read = ReadCapture(Path());
  ASSERT_TRUE(Read.Ran) << Read.Errors;
  std::string Expected;
  for (int I = 0; I < 20; ++I) Expected += "chunk" + std::to_string(I) + ";";
  EXPECT_EQ(Stream(Read, "127.0.0.5:40001", "127.0.0.1:2323"), Expected);
}

INSTANTIATE_TEST_SUITE_P(Cuts, TraceCutTest, ::testing::ValuesIn(kCutCases), CaseName());

struct NameCase {
  const char* Name;
  const char* FileName;
  bool Trace;
};

const NameCase kNameCases[] = {
    {"Pcapng", "bridge.pcapng", true},     {"UpperCase", "/srv/LOG.PCAPNG", true},
    {"Text", "bridge.txt", false},         {"PcapOnly", "bridge.pcap", false},
    {"SuffixInFolder", "a.pcapng/x", false}, {"BareSuffix", ".pcapng", true},
    {"Empty", "", false},
};

class TraceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(TraceNameTest, TraceWhenTheNameEndsInPcapng) {
  EXPECT_EQ(IsTraceFileName(GetParam().FileName), GetParam().Trace);
}

INSTANTIATE_TEST_SUITE_P(Names, TraceNameTest, ::testing::ValuesIn(kNameCases), CaseName());

}  // namespace
