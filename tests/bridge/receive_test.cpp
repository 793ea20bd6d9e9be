// The receive path: gathering serial bursts by quiet time and by length, the
// fan-out to admitted clients or to the access holder only, the statistics,
// and what a failing connection costs the others.

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/bridge/bridge_fixture.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/wait.h"

namespace {

constexpr int ModeNone = 0;
constexpr int ModeOneSecond = 6;
constexpr int ModeFiveSeconds = 8;

using THistory = std::array<int32_t, 3>;

// Every byte value, zero included, so that nothing on the way may treat the
// data as text.
std::string AllByteValues() {
  std::string Bytes;
  for (int I = 0; I < 256; ++I) Bytes.push_back(static_cast<char>(I));
  return Bytes;
}

class ReceiveTest : public TBridgeFixture {
protected:
  // "Min. Delay" and "Max. Length" for the next start.
  void Gathering(int MinDelayMs, int MaxLengthKB) {
    Change([&](TBridgeSettings& S) {
      S.MinDelay = std::to_string(MinDelayMs);
      S.MaxLength = std::to_string(MaxLengthKB);
    });
  }

  // Writes on the device side and waits until the port has handed the bytes
  // to RxBuffer (or they went out at once).
  bool DeviceSends(const std::string& Bytes) {
    const size_t Before = Bridge.Shared().RxBuffer.size();
    const int64_t RxBefore = Bridge.Figures().RxBytes;
    if (!Pty->Write(Bytes)) return false;
    return WaitUntil([&] {
      return Bridge.Shared().RxBuffer.size() >= Before + Bytes.size() || Bridge.Figures().RxBytes != RxBefore;
    });
  }

  // Hands Bytes to the send step directly, as a tick of the gathering timer
  // after a burst would.
  void SendStep(const std::string& Bytes) {
    Bridge.Shared().RxBuffer = Bytes;
    Bridge.SendGatheredChunk();
  }

  std::string LogFileName() const { return Temp.File("activity.log"); }
};

TEST_F(ReceiveTest, BurstsWithinMinDelayReachClientsAsOneChunk) {
  Gathering(200, 1);
  ASSERT_TRUE(StartPtySession(ModeNone));
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer);
  const std::string First = AllByteValues().substr(0, 100);
  const std::string Second = AllByteValues().substr(100, 100);

  ASSERT_TRUE(DeviceSends(First));
  ASSERT_TRUE(Pty->Write(Second));
  QElapsedTimer SinceSecond;
  SinceSecond.start();
  ASSERT_TRUE(WaitUntil([&] { return A.Peer->Received().size() == 200 && B.Peer->Received().size() == 200; }));
  // Sent only once the line had been quiet for "Min. Delay".
  EXPECT_GE(SinceSecond.elapsed(), 150);
  EXPECT_EQ(A.Peer->Received(), First + Second);
  EXPECT_EQ(B.Peer->Received(), First + Second);
  EXPECT_EQ(Bridge.Shared().RxLengthHistory, (THistory{1, 1, 200}));
  EXPECT_EQ(Bridge.Figures().RxBytes, 200);
  EXPECT_EQ(Bridge.Figures().AverageLength, 67);
}

TEST_F(ReceiveTest, MaxLengthZeroSendsEveryBurstAtOnce) {
  Gathering(5000, 0);
  ASSERT_TRUE(StartPtySession(ModeNone));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);

  ASSERT_TRUE(Pty->Write("abc"));
  ASSERT_TRUE(WaitUntil([&] { return A.Peer->Received() == "abc"; }, 2500));
  EXPECT_TRUE(Bridge.Shared().RxBuffer.empty());
  ASSERT_TRUE(Pty->Write(std::string("d\0", 2)));
  ASSERT_TRUE(WaitUntil([&] { return A.Peer->Received() == std::string("abcd\0", 5); }, 2500));
  EXPECT_EQ(Bridge.Shared().RxLengthHistory, (THistory{1, 3, 2}));
  EXPECT_EQ(Bridge.Figures().RxBytes, 5);
}

TEST_F(ReceiveTest, MaxLengthSendsEverythingGatheredOnceReached) {
  Gathering(5000, 1);
  ASSERT_TRUE(StartPtySession(ModeNone));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  const std::string Part(600, 'x');

  ASSERT_TRUE(DeviceSends(Part));
  EXPECT_TRUE(A.Peer->Received().empty());
  ASSERT_TRUE(Pty->Write(Part));
  ASSERT_TRUE(WaitUntil([&] { return A.Peer->Received().size() == 1200; }, 2500));
  EXPECT_EQ(Bridge.Shared().RxLengthHistory, (THistory{1, 1, 1200}));
  EXPECT_TRUE(Bridge.Shared().RxBuffer.empty());
}

TEST_F(ReceiveTest, EveryAdmittedClientGetsEachChunkCountedOnce) {
  Bridge.Shared().BanList = {"127.0.0.5"};
  Change([&](TBridgeSettings& S) {
    S.LogFileName = LogFileName();
    S.LogReceived = true;
  });
  Gathering(30, 1);
  ASSERT_TRUE(StartPtySession(ModeNone));
  TJoined A = Join("127.0.0.1");
  TJoined Banned = Join("127.0.0.5");
  TJoined C = Join("127.0.0.2");
  ASSERT_TRUE(A.Peer && Banned.Peer && C.Peer);
  const std::string Data = AllByteValues();

  ASSERT_TRUE(Pty->Write(Data));
  ASSERT_TRUE(WaitUntil([&] { return A.Peer->Received().size() == 256 && C.Peer->Received().size() == 256; }));
  SpinFor(100);
  EXPECT_EQ(A.Peer->Received(), Data);
  EXPECT_EQ(C.Peer->Received(), Data);
  EXPECT_TRUE(Banned.Peer->Received().empty());
  EXPECT_EQ(Bridge.Figures().RxBytes, 256);

  PressStop();
  EXPECT_NE(ReadWholeFile(LogFileName()).find(Data), std::string::npos);
}

TEST_F(ReceiveTest, TimedModeSendsOnlyToTheHolder) {
  Gathering(30, 1);
  ASSERT_TRUE(StartPtySession(ModeFiveSeconds));
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer);

  // Nobody has written yet: counted, sent to nobody.
  ASSERT_TRUE(Pty->Write("early"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Figures().RxBytes == 5; }));
  SpinFor(100);
  EXPECT_TRUE(A.Peer->Received().empty());
  EXPECT_TRUE(B.Peer->Received().empty());

  ASSERT_TRUE(A.Peer->Send("q"));
  ASSERT_TRUE(WaitUntil([&] { return Holder() == A.Id; }));
  ASSERT_TRUE(Pty->Write("answer"));
  ASSERT_TRUE(WaitUntil([&] { return A.Peer->Received() == "answer"; }));
  SpinFor(100);
  EXPECT_TRUE(B.Peer->Received().empty());
  EXPECT_EQ(Bridge.Figures().RxBytes, 11);
}

// A newcomer that the system gives the departed holder's descriptor number
// is a different connection: it does not inherit access.
TEST_F(ReceiveTest, NewConnectionOnTheHoldersOldHandleGetsNothing) {
  Gathering(30, 1);
  ASSERT_TRUE(StartPtySession(ModeFiveSeconds));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  ASSERT_TRUE(A.Peer->Send("a"));
  ASSERT_TRUE(WaitUntil([&] { return Holder() == A.Id; }));
  ASSERT_TRUE(Disconnect(A.Peer));

  TJoined N = Join();
  ASSERT_TRUE(N.Peer);
  ASSERT_EQ(N.Id.Socket, A.Id.Socket) << "the system did not reuse the handle";
  ASSERT_TRUE(Pty->Write("for the old holder"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Figures().RxBytes == 18; }));
  SpinFor(100);
  EXPECT_TRUE(N.Peer->Received().empty());

  // Once its own chunk has gone out, it holds access and gets the answers.
  ASSERT_TRUE(N.Peer->Send("n"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Transmitter().Queue().Chunks.size() == 1; }));
  Bridge.Transmitter().Step();
  ASSERT_EQ(Holder(), N.Id);
  ASSERT_TRUE(Pty->Write("ok"));
  EXPECT_TRUE(WaitUntil([&] { return N.Peer->Received() == "ok"; }));
}

TEST_F(ReceiveTest, NoClientDropsTheGatheredBytesUncounted) {
  Gathering(5000, 1);
  ASSERT_TRUE(StartPtySession(ModeNone));
  ASSERT_TRUE(DeviceSends("abc"));
  Bridge.SendGatheredChunk();
  EXPECT_TRUE(Bridge.Shared().RxBuffer.empty());
  EXPECT_EQ(Bridge.Figures().RxBytes, 0);
  EXPECT_EQ(Bridge.Shared().RxLengthHistory, (THistory{1, 1, 1}));
}

TEST_F(ReceiveTest, AverageLengthOfTheLastThreeChunks) {
  ASSERT_TRUE(StartNullSession(ModeNone));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  EXPECT_EQ(Bridge.Figures().AverageLength, 0);
  SendStep(std::string(90, 'a'));
  EXPECT_EQ(Bridge.Figures().AverageLength, 30);
  SendStep(std::string(30, 'b'));
  EXPECT_EQ(Bridge.Figures().AverageLength, 40);
  SendStep(std::string(60, 'c'));
  EXPECT_EQ(Bridge.Figures().AverageLength, 60);
  EXPECT_EQ(Bridge.Figures().RxBytes, 180);
  EXPECT_TRUE(WaitUntil([&] { return A.Peer->Received().size() == 180; }));
}

TEST_F(ReceiveTest, SerialInputLeavesAStoppedTransmitTimerStopped) {
  Gathering(30, 1);
  ASSERT_TRUE(StartPtySession(ModeOneSecond));
  ASSERT_FALSE(Bridge.Transmitter().PaceTimer().Enabled());
  ASSERT_TRUE(DeviceSends("noise"));
  EXPECT_FALSE(Bridge.Transmitter().PaceTimer().Enabled());
}

// Serial input pushes the next change of holder back by a full interval.
TEST_F(ReceiveTest, SerialInputPushesTheHolderChangeBack) {
  Gathering(30, 1);
  ASSERT_TRUE(StartPtySession(ModeOneSecond));
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer);
  ASSERT_TRUE(A.Peer->Send("a"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "a" && Bridge.Transmitter().PaceTimer().Enabled(); }));
  ASSERT_TRUE(B.Peer->Send("b"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Transmitter().Queue().Chunks.size() == 1; }));

  // The device keeps talking, with pauses well under the 1 s slot.
  QElapsedTimer Talking;
  Talking.start();
  while (Talking.elapsed() < 2500) {
    ASSERT_TRUE(Pty->Write("."));
    SpinFor(100);
    ASSERT_EQ(Pty->Received(), "a") << "the holder changed while the device was talking";
  }
  EXPECT_TRUE(WaitUntil([&] { return Pty->Received() == "ab"; }, 3000));
}

TEST_F(ReceiveTest, GatherTimerSleepsBetweenBursts) {
  Gathering(30, 1);
  ASSERT_TRUE(StartPtySession(ModeNone));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  ASSERT_TRUE(WaitUntil([&] { return Bridge.GatherTimer().Parked(); }));
  ASSERT_TRUE(Pty->Write("x"));
  ASSERT_TRUE(WaitUntil([&] { return A.Peer->Received() == "x"; }));
  EXPECT_TRUE(WaitUntil([&] { return Bridge.GatherTimer().Parked(); }));
  EXPECT_TRUE(Bridge.GatherTimer().Enabled());
}

// --- A connection that fails while the chunk is sent -----------------------

// A raw client that can end its connection with a reset.
class TRawClient {
public:
  explicit TRawClient(uint16_t Port) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Remote{};
    Remote.sin_family = AF_INET;
    Remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Remote.sin_port = htons(Port);
    if (Fd >= 0 && ::connect(Fd, reinterpret_cast<sockaddr*>(&Remote), sizeof Remote) != 0) Close();
  }
  ~TRawClient() { Close(); }
  bool IsOpen() const { return Fd >= 0; }
  // SO_LINGER {1, 0}: the close sends a reset.
  void Reset() {
    const linger Abort{1, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
    Close();
  }
  void Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }

private:
  int Fd = -1;
};

struct FailingCase {
  const char* Name;
  int Position;  // of the failing connection among three
};

void PrintTo(const FailingCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ReceiveFailingClientTest : public ReceiveTest, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(ReceiveFailingClientTest, ResetConnectionCostsOnlyItsOwnShare) {
  ASSERT_TRUE(StartNullSession(ModeNone));
  std::vector<TBridgeClient*> Good;
  std::unique_ptr<TRawClient> Failing;
  int32_t FailingHandle = -1;
  for (int I = 0; I < 3; ++I) {
    if (I == GetParam().Position) {
      const int Before = ClientCount();
      Failing = std::make_unique<TRawClient>(Bridge.Server().Port());
      ASSERT_TRUE(Failing->IsOpen());
      ASSERT_TRUE(WaitUntil([&] { return ClientCount() == Before + 1; }));
      FailingHandle = (*Bridge.Server().Clients)[ClientCount() - 1]->Socket();
    } else {
      TJoined Client = Join();
      ASSERT_TRUE(Client.Peer);
      Good.push_back(Client.Peer);
    }
  }
  // The reset reaches the server's socket, but the server has not handled
  // it yet (the event loop does not run until the send step is done).
  Failing->Reset();
  pollfd Watch{FailingHandle, POLLIN, 0};
  ASSERT_EQ(::poll(&Watch, 1, 2000), 1);

  const std::string Data = AllByteValues();
  SendStep(Data);
  EXPECT_EQ(ClientCount(), 2);
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  EXPECT_EQ(Bridge.Figures().RxBytes, 256);
  EXPECT_EQ(Bridge.Shared().RxLengthHistory, (THistory{1, 1, 256}));
  for (TBridgeClient* Client : Good)
    EXPECT_TRUE(WaitUntil([&] { return Client->Received() == Data; })) << Client->Received().size();
}

const FailingCase kFailingCases[] = {{"First", 0}, {"Middle", 1}, {"Last", 2}};

INSTANTIATE_TEST_SUITE_P(Positions, ReceiveFailingClientTest, ::testing::ValuesIn(kFailingCases),
                         CaseName());

std::vector<uint64_t> SerialsOf(const TProofList& Clients) {
  std::vector<uint64_t> Serials;
  for (int I = 0; I < Clients.Count(); ++I) Serials.push_back(Clients[I]->Serial());
  return Serials;
}

// A fan-out to 100 clients of which one fails in the middle: the other 99 get
// the chunk, and the failure is reported once the chunk has gone to all of
// them and been counted, not from inside the walk; the server's list keeps
// the 99 in their order.
TEST_F(ReceiveTest, OneFailureInAFanOutToAHundredIsReportedAfterIt) {
  ASSERT_TRUE(StartNullSession(ModeNone));
  constexpr int Count = 100;
  constexpr int FailingAt = 50;
  TSimpleTCPServer& Server = Bridge.Server();
  std::vector<TBridgeClient*> Good;
  std::unique_ptr<TRawClient> Failing;
  int32_t FailingHandle = -1;
  for (int I = 0; I < Count; ++I) {
    if (I == FailingAt) {
      Failing = std::make_unique<TRawClient>(Server.Port());
      ASSERT_TRUE(Failing->IsOpen());
      ASSERT_TRUE(WaitUntil([&] { return ClientCount() == I + 1; }));
      FailingHandle = (*Server.Clients)[I]->Socket();
    } else {
      TJoined Client = Join();
      ASSERT_TRUE(Client.Peer) << I;
      Good.push_back(Client.Peer);
    }
  }
  std::vector<uint64_t> GoodSerials = SerialsOf(*Server.Clients);
  GoodSerials.erase(GoodSerials.begin() + FailingAt);

  // What the bridge had done when the failure reached the server's error event.
  struct TSeen {
    int Reports = 0;
    int64_t RxBytes = -1;
    std::vector<uint64_t> Serials;
  };
  auto Seen = std::make_shared<TSeen>();
  const TSimpleTCPErrorEvent Forward = Server.OnError;
  Server.OnError = [&, Seen](TCustomSocket* Sender, int32_t Socket, int32_t Code, const std::string& Text) {
    ++Seen->Reports;
    Seen->RxBytes = Bridge.Figures().RxBytes;
    Seen->Serials = SerialsOf(*Server.Clients);
    if (Forward) Forward(Sender, Socket, Code, Text);
  };
  Failing->Reset();
  pollfd Watch{FailingHandle, POLLIN, 0};
  ASSERT_EQ(::poll(&Watch, 1, 2000), 1);

  const std::string Data = AllByteValues();
  SendStep(Data);
  Server.OnError = Forward;
  EXPECT_EQ(Seen->Reports, 1);
  EXPECT_EQ(Seen->RxBytes, 256) << "the failure was reported before the chunk had gone to everyone";
  EXPECT_EQ(Seen->Serials, GoodSerials);
  EXPECT_EQ(SerialsOf(*Server.Clients), GoodSerials);
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  EXPECT_TRUE(Server.Listen());
  for (TBridgeClient* Client : Good)
    EXPECT_TRUE(WaitUntil([&] { return Client->Received() == Data; })) << Client->Received().size();
}

// A client that stops reading builds up unsent bytes until the server gives
// up on it; the readers around it keep every chunk, in order.
TEST_F(ReceiveTest, ClientThatStopsReadingIsDroppedWithoutCostingTheOthers) {
  ASSERT_TRUE(StartNullSession(ModeNone));
  TJoined A = Join();
  TJoined Stalled = Join();
  TJoined C = Join();
  ASSERT_TRUE(A.Peer && Stalled.Peer && C.Peer);

  std::string Expected;
  const size_t Piece = 256 * 1024;
  for (int Round = 0; Round < 40 && ClientCount() == 3; ++Round) {
    const std::string Data(Piece, static_cast<char>('a' + Round % 26));
    Expected += Data;
    SendStep(Data);
    ASSERT_TRUE(WaitUntil([&] {
      return A.Peer->Received().size() == Expected.size() && C.Peer->Received().size() == Expected.size();
    }, 5000));
  }
  ASSERT_EQ(ClientCount(), 2) << "the stalled client was never given up";
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  EXPECT_EQ(Bridge.Figures().RxBytes, static_cast<int64_t>(Expected.size()));
  EXPECT_TRUE(A.Peer->Received() == Expected);
  EXPECT_TRUE(C.Peer->Received() == Expected);
}

}  // namespace
