// The traffic trace of a real session: a log name ending in ".pcapng" gives a
// capture in which tshark finds every byte of each client, both ways, in
// order, with that client's own address and port, and the advice on the
// gathering settings drawn from a device with known timing.

#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <string>

#include "platform/endpoint.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/tshark.h"

using namespace quillan;

namespace {

std::string EndOf(const TBridgeClient& Client) { return HostAndPort(Client.Source(), Client.LocalPort()); }

class TraceSessionTest : public TBridgeFixture {
protected:
  // Payload of every packet from From to To, in capture order.
  static std::string Stream(const TSharkResult& Read, const std::string& From, const std::string& To) {
    std::string Bytes;
    for (const TSharkPacket& Packet : Read.Packets)
      if (Packet.Source == From && Packet.Destination == To) Bytes += Packet.Payload;
    return Bytes;
  }

  void LogEverything(const std::string& FileName) {
    Change([&](TBridgeSettings& S) {
      S.LogFileName = FileName;
      S.LogConnections = S.LogTransmitted = S.LogReceived = S.LogErrors = true;
    });
  }
};

TEST_F(TraceSessionTest, CaptureHoldsEachClientsTrafficWithItsAddress) {
  LogEverything("trace.pcapng");
  Change([](TBridgeSettings& S) { S.MinDelay = "20"; });
  ASSERT_TRUE(StartPtySession());
  ASSERT_TRUE(Bridge.Log().IsOpen());
  TBridgeClient* A = Connect("127.0.0.5");
  TBridgeClient* B = Connect("127.0.0.7");
  ASSERT_TRUE(A && B);
  const std::string Server = "127.0.0.1:" + std::to_string(Port);

  std::string FromA, FromB, Answers;
  for (int Round = 0; Round < 3; ++Round) {
    const std::string SaysA = "A" + std::to_string(Round) + std::string("\0\r\n", 3);
    const std::string SaysB = "B" + std::to_string(Round) + "\xff";
    ASSERT_TRUE(A->Send(SaysA));
    FromA += SaysA;
    ASSERT_TRUE(WaitUntil([&] { return Pty->Received().size() == FromA.size() + FromB.size(); }));
    ASSERT_TRUE(B->Send(SaysB));
    FromB += SaysB;
    ASSERT_TRUE(WaitUntil([&] { return Pty->Received().size() == FromA.size() + FromB.size(); }, 3000));
    const std::string Answer = "answer" + std::to_string(Round) + "\r\n";
    ASSERT_TRUE(Pty->Write(Answer));
    Answers += Answer;
    ASSERT_TRUE(WaitUntil([&] { return A->Received() == Answers && B->Received() == Answers; }));
  }
  const std::string EndA = EndOf(*A), EndB = EndOf(*B);
  ASSERT_TRUE(Disconnect(A));
  PressStop();

  const std::string Path = Temp.File("trace.pcapng");
  const TSharkResult Read = ReadCapture(Path);
  ASSERT_TRUE(Read.Ran) << Read.Errors;
  ASSERT_EQ(Read.ExitCode, 0) << Read.Errors;
  EXPECT_EQ(Stream(Read, EndA, Server), FromA);
  EXPECT_EQ(Stream(Read, EndB, Server), FromB);
  EXPECT_EQ(Stream(Read, Server, EndA), Answers);
  EXPECT_EQ(Stream(Read, Server, EndB), Answers);

  // One client's filter: exactly its packets, its connect and leaving included.
  const TSharkResult OnlyA = ReadCapture(Path, "ip.addr==127.0.0.5 && tcp.port==" + EndA.substr(EndA.find(':') + 1));
  ASSERT_FALSE(OnlyA.Packets.empty());
  std::string Comments;
  for (const TSharkPacket& Packet : OnlyA.Packets) {
    EXPECT_TRUE(Packet.Source == EndA || Packet.Destination == EndA) << Packet.Source;
    Comments += Packet.Comment + "\n";
  }
  EXPECT_NE(Comments.find("Client connected 127.0.0.5:" + std::to_string(Port)), std::string::npos) << Comments;
  EXPECT_NE(Comments.find("Client disconnected 127.0.0.5:" + std::to_string(Port)), std::string::npos) << Comments;
  EXPECT_NE(Comments.find("TX from connection "), std::string::npos) << Comments;
  EXPECT_NE(Comments.find("gathering ended by quiet time"), std::string::npos) << Comments;
  // The text log's bytes are not written beside it.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(Temp.File("trace.txt"))));
}

// An IPv6 client beside an IPv4 one: its list line, its records, its
// tooltip and its packets carry its address bracketed, "[::1]:port"; the
// IPv4 client that reached the same dual-stack socket stays plain IPv4.
TEST_F(TraceSessionTest, Ipv6ClientIsListedLoggedAndTracedWithItsBracketedAddress) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << NoIpv6Loopback;
  LogEverything("trace.pcapng");
  ASSERT_TRUE(StartPtySession());
  TBridgeClient* Four = Connect("127.0.0.5");
  TBridgeClient* Six = Connect("::1");
  ASSERT_TRUE(Four && Six);
  const std::string Sock4 = std::to_string((*Bridge.Server().Clients)[0]->Socket());
  const std::string Sock6 = std::to_string((*Bridge.Server().Clients)[1]->Socket());
  EXPECT_EQ(ListLines(), (std::vector<std::string>{"[" + Sock4 + "] 127.0.0.5:" + std::to_string(Port),
                                                   "[" + Sock6 + "] [::1]:" + std::to_string(Port)}));
  const std::string EndSix = HostAndPort("::1", Six->LocalPort());
  EXPECT_NE(Bridge.ClientTip(1).find("Address: " + EndSix + "\n"), std::string::npos) << Bridge.ClientTip(1);
  EXPECT_EQ(Bridge.ClientAddress(0), EndOf(*Four));

  ASSERT_TRUE(Six->Send("six\r"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "six\r"; }));
  ASSERT_TRUE(Pty->Write("ok\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return Six->Received() == "ok\r\n" && Four->Received() == "ok\r\n"; }));
  ASSERT_TRUE(Disconnect(Six));
  PressStop();

  const TSharkResult Read = ReadCapture(Temp.File("trace.pcapng"));
  ASSERT_TRUE(Read.Ran) << Read.Errors;
  ASSERT_EQ(Read.ExitCode, 0) << Read.Errors;
  const std::string Server6 = "[::1]:" + std::to_string(Port);
  EXPECT_EQ(Stream(Read, EndSix, Server6), "six\r");
  EXPECT_EQ(Stream(Read, Server6, EndSix), "ok\r\n");
  EXPECT_EQ(Stream(Read, "127.0.0.1:" + std::to_string(Port), EndOf(*Four)), "ok\r\n");
  std::string Comments;
  for (const TSharkPacket& Packet : Read.Packets) Comments += Packet.Comment + "\n";
  EXPECT_NE(Comments.find("Client connected [::1]:" + std::to_string(Port) + " ("), std::string::npos) << Comments;
  EXPECT_NE(Comments.find("Client disconnected [::1]:" + std::to_string(Port) + " ("), std::string::npos) << Comments;
  EXPECT_NE(Comments.find("Client connected 127.0.0.5:" + std::to_string(Port) + " ("), std::string::npos) << Comments;
  EXPECT_NE(Comments.find("[" + Sock6 + "] " + EndSix), std::string::npos) << Comments;
}

// A device that answers in three parts 10 ms apart, with 400 ms between
// answers, gathered with a "Min. Delay" of 4 ms: the answers are split, and
// the advice says so and suggests a delay between the two kinds of gap.
TEST_F(TraceSessionTest, AdviceSuggestsAMinDelayBetweenInnerGapsAndPauses) {
  Change([](TBridgeSettings& S) {
    S.MinDelay = "4";
    S.MaxLength = "1";
  });
  ASSERT_TRUE(StartPtySession());
  TBridgeClient* A = Connect();
  ASSERT_TRUE(A);
  std::string Expected;
  for (int Answer = 0; Answer < 6; ++Answer) {
    for (int Part = 0; Part < 3; ++Part) {
      const std::string Bytes = "part" + std::to_string(Part) + ";";
      ASSERT_TRUE(Pty->Write(Bytes));
      Expected += Bytes;
      SpinFor(10);
    }
    ASSERT_TRUE(WaitUntil([&] { return A->Received() == Expected; }));
    SpinFor(400);
  }

  const TGatherAdvice Advice = Bridge.Shared().Gathering.Advise(4);
  ASSERT_GE(Advice.PausesUs.Count, 3u);
  EXPECT_GE(Advice.PausesUs.Min, 300000);
  EXPECT_GE(Advice.InnerGapsUs.Max, 5000);
  EXPECT_LT(Advice.InnerGapsUs.Max, Advice.PausesUs.Min);
  EXPECT_GT(Advice.SuggestedDelayMs * 1000, Advice.InnerGapsUs.Max);
  EXPECT_LT(Advice.SuggestedDelayMs * 1000, Advice.PausesUs.Min);
  // Parts read together under load are one chunk; most are split.
  EXPECT_GE(Advice.SplitByDelay, 3u);
  EXPECT_LE(Advice.ChunkLengths.Max, 18);
  EXPECT_EQ(Advice.SuggestedLengthKB, 1);

  // The advice texts on "Min. Delay" and "Max. Length" say it.
  const QString Tip = QString::fromStdString(Bridge.GatheringAdvice(true));
  EXPECT_TRUE(Tip.contains("Suggested Min. Delay: " + QString::number(Advice.SuggestedDelayMs) + " ms")) << Tip.toStdString();
  EXPECT_TRUE(Tip.contains(QRegularExpression("With 4 ms, about \\d+ gathered chunks were probably split")))
      << Tip.toStdString();
  const std::string LengthTip = Bridge.GatheringAdvice(false);
  EXPECT_NE(LengthTip.find("Suggested Max. Length: 1 kB"), std::string::npos) << LengthTip;
}

}  // namespace
