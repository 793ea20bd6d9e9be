// The traffic trace read back by tshark: every byte in order with its source
// and destination, comments with the records and recipients, per-client
// filtering, and a capture cut off mid-block.

#include <gtest/gtest.h>

#include <QFile>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "log/trace.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/tempdir.h"
#include "tests/support/tshark.h"

using namespace quillan;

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

// An IPv6 end of a given address text.
TEndpoint Ipv6End(const char* Text, uint16_t Port) {
  TEndpoint End;
  End.V6 = true;
  End.Port = Port;
  ::inet_pton(AF_INET6, Text, End.Address6.data());
  return End;
}

// IPv6 clients beside an IPv4 one, in the one raw-IP capture: their packets
// are IPv6 (version 6, next header TCP, hop limit 64, a payload length that
// tshark reads every byte by), their texts bracket the address, and a record
// about nobody stays IPv4 0.0.0.0.
TEST_F(TraceTest, Ipv6ClientsGetIpv6PacketsBesideIpv4Ones) {
  const TTracePeer Carol{9, Ipv6End("::1", 40003), Ipv6End("::1", 2323)};
  const TTracePeer Dave{11, Ipv6End("2001:db8::d", 40004), Ipv6End("2001:db8::1", 2323)};
  {
    TTraceFile Trace;
    ASSERT_TRUE(Trace.Open(Path(), 2323));
    Trace.Connected("Client connected [::1]:2323", Carol);
    Trace.Connected("Client connected 127.0.0.5:2323", Alice);
    Trace.Connected("Client connected [2001:db8::d]:2323", Dave);
    Trace.Transmitted(AllBytes(), Carol);
    Trace.Transmitted("PS=1\r", Alice);
    Trace.Received(Big, {Alice, Carol, Dave}, TGatherEnd::Length);
    Trace.Text("Socket Error 10054", nullptr);
    Trace.Disconnected("Client disconnected [::1]:2323", Carol);
    Trace.Close();
  }
  const TSharkResult Read = ReadCapture(Path());
  ASSERT_TRUE(Read.Ran) << Read.Errors;
  ASSERT_EQ(Read.ExitCode, 0) << Read.Errors;
  EXPECT_EQ(Stream(Read, "[::1]:40003", "[::1]:2323"), AllBytes());
  EXPECT_EQ(Stream(Read, "[::1]:2323", "[::1]:40003"), Big);
  EXPECT_EQ(Stream(Read, "[2001:db8::1]:2323", "[2001:db8::d]:40004"), Big);
  EXPECT_EQ(Stream(Read, "127.0.0.5:40001", "127.0.0.1:2323"), "PS=1\r");
  EXPECT_EQ(Stream(Read, "127.0.0.1:2323", "127.0.0.5:40001"), Big);

  const TSharkResult V6 = ReadCapture(Path(), "ipv6");
  const TSharkResult WellFormed = ReadCapture(Path(), "ipv6.version==6 && ipv6.nxt==6 && ipv6.hlim==64 && tcp && !_ws.malformed");
  ASSERT_TRUE(WellFormed.Ran) << WellFormed.Errors;
  // Carol: SYN, SYN-ACK, 1 TX, 2 RX, FIN; Dave: SYN, SYN-ACK, 2 RX.
  EXPECT_EQ(V6.Packets.size(), 10u);
  EXPECT_EQ(WellFormed.Packets.size(), V6.Packets.size()) << WellFormed.Errors;
  const TSharkResult Nobody = ReadCapture(Path(), "ip.src==0.0.0.0 && tcp.srcport==2323 && ip.dst==0.0.0.0");
  ASSERT_EQ(Nobody.Packets.size(), 1u);
  EXPECT_EQ(Nobody.Packets[0].Comment, "Socket Error 10054");

  std::vector<std::string> Comments;
  for (const TSharkPacket& Packet : Read.Packets)
    if (Packet.Comment.starts_with("RX to") && (Comments.empty() || Comments.back() != Packet.Comment))
      Comments.push_back(Packet.Comment);
  EXPECT_EQ(Comments, std::vector<std::string>{"RX to [5] 127.0.0.5:40001, [9] [::1]:40003, [11] [2001:db8::d]:40004; "
                                               "gathering ended by length"});
}

TEST(EndpointTextTest, BracketsAnIpv6Address) {
  EXPECT_EQ(EndpointText(Alice.Client), "127.0.0.5:40001");
  EXPECT_EQ(EndpointText(Ipv6End("2001:db8:0:0:0:0:0:1", 80)), "[2001:db8::1]:80");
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
