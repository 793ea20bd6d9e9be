// The transmit queue: client chunks to the serial port, the access holder and
// its pacing, overflow, RDS intervals, the "(Null)" device, and a queue left
// behind by a port that closed before its output drained.

#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <string>

#include "bridge/rds.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/stderrcapture.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

// "TDMA" list indexes.
constexpr int ModeNone = 0;
constexpr int ModeStrictly1 = 1;
constexpr int ModeTenthSecond = 3;
constexpr int ModeFiveSeconds = 8;
constexpr int ModeRds = 9;

// --- RDS intervals, as a table ---------------------------------------------

struct RdsCase {
  const char* Name;
  std::string Chunk;
  int Interval;
};

const RdsCase kRdsCases[] = {
    {"PsUpper", "PS=RADIO 1\r\n", 750},
    {"PsLower", "ps=radio 1\r\n", 750},
    {"TpsMixed", "Tps=x", 750},
    {"Dps", "DPS=Now playing", 750},
    {"Dps1", "dps1=abc", 750},
    {"Dps2", "DPS2=abc", 750},
    {"Text", "text=Hello world", 750},
    {"G", "G=0123", 400},
    {"HLower", "h=1", 400},
    {"All", "*ALL", 400},
    {"DpsStar", "*dps", 400},
    {"Eon", "x*EON y", 400},
    {"Msg", "*MSG", 400},
    {"BothGroupsShortFirst", "G=1\r\nTEXT=abc", 750},
    {"BothGroupsLongFirst", "PS=abc *MSG", 750},
    {"None", "HELLO", 101},
    {"Empty", "", 101},
    {"MarkerWithoutEquals", "PS TEXT DPS1", 101},
    {"DigitNotAMarker", "DPS3=abc", 101},
    {"StarCutShort", "abc*MS", 101},
    {"ZeroBytesAround", std::string("\0ps=\0", 5), 750},
    {"NonAsciiLetterIsNotUpperCased", "\xe7=", 101},
};

void PrintTo(const RdsCase& Case, std::ostream* Out) { *Out << Case.Name; }

class RdsIntervalTest : public ::testing::TestWithParam<RdsCase> {};

TEST_P(RdsIntervalTest, FirstMarkerGroupDecides) {
  EXPECT_EQ(RdsInterval(GetParam().Chunk, 101), GetParam().Interval);
}

INSTANTIATE_TEST_SUITE_P(Markers, RdsIntervalTest, ::testing::ValuesIn(kRdsCases),
                         CaseName());

// --- The transmit path of a running bridge ---------------------------------

class TransmitTest : public TBridgeFixture {
protected:
  size_t Queued() { return Bridge.Transmitter().Queue().Chunks.size(); }

  // Sends and waits until the server has handed the chunk to the transmit
  // path: either queued or written (Tx Bytes or the error count moved).
  bool SendAndWait(const TJoined& Client, const std::string& Bytes) {
    const size_t QueuedBefore = Queued();
    const int64_t TxBefore = Bridge.Figures().TxBytes;
    const int64_t ErrorsBefore = Bridge.Figures().ErrorCount;
    if (!Client.Peer->Send(Bytes)) return false;
    return WaitUntil([&] {
      return Queued() > QueuedBefore || Bridge.Figures().TxBytes != TxBefore || Bridge.Figures().ErrorCount != ErrorsBefore;
    });
  }

  // Mode "0.1 sec." on a pty whose output line is stopped, with clients A
  // and B connected; the test starts the line again through Slave (tcflow).
  void StartWithOutputStopped(int& Slave, TJoined& A, TJoined& B) {
    UseAccessMode(ModeTenthSecond);
    UsePty();
    Slave = ::open(Pty->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(Slave, 0);
    UseFreePort();
    ASSERT_TRUE(PressRun());
    A = Join();
    B = Join();
    ASSERT_TRUE(A.Peer && B.Peer);
    ASSERT_EQ(::tcflow(Slave, TCOOFF), 0);
  }

  // The device goes away with both of its sides; the program notices.
  void VanishDevice(int Slave) {
    Pty->CloseMaster();
    ::close(Slave);
    ASSERT_TRUE(WaitUntil([&] { return !Bridge.DeviceOpen(); }, 3000));
  }

  std::string LogFileName() const { return Temp.File("activity.log"); }
  void LogTo() {
    Change([&](TBridgeSettings& S) { S.LogFileName = LogFileName(); });
  }
};

TEST_F(TransmitTest, LoneClientInTimedModeIsWrittenAtOnce) {
  ASSERT_TRUE(StartPtySession(ModeFiveSeconds));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);

  // The first chunk: nobody holds access yet.
  ASSERT_TRUE(A.Peer->Send(std::string("one\0", 4)));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == std::string("one\0", 4); }));
  EXPECT_EQ(Holder(), A.Id);
  // Once the output has drained, the transmit timer runs with the 5 s slot.
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Transmitter().PaceTimer().Enabled(); }));

  // The holder's next chunk does not wait for the 5 s tick.
  ASSERT_TRUE(A.Peer->Send("two"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == std::string("one\0two", 7); }, 2500));
  EXPECT_EQ(Bridge.Figures().TxBytes, 7);
}

TEST_F(TransmitTest, OtherClientWaitsForTheTickThenHoldsAccess) {
  ASSERT_TRUE(StartPtySession(ModeFiveSeconds));
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer);

  ASSERT_TRUE(SendAndWait(A, "a1"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "a1" && Bridge.Transmitter().PaceTimer().Enabled(); }));

  ASSERT_TRUE(SendAndWait(B, "b1"));
  EXPECT_EQ(Queued(), 1u);
  EXPECT_EQ(Holder(), A.Id);
  // A's chunk now waits behind B's although A holds access.
  ASSERT_TRUE(SendAndWait(A, "a2"));
  EXPECT_EQ(Queued(), 2u);

  Bridge.Transmitter().Step();
  EXPECT_EQ(Holder(), B.Id);
  EXPECT_EQ(Queued(), 1u);
  Bridge.Transmitter().Step();
  EXPECT_EQ(Holder(), A.Id);
  EXPECT_EQ(Queued(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "a1b1a2"; }));
}

TEST_F(TransmitTest, ConsecutiveChunksOfOneClientGoInOneTick) {
  ASSERT_TRUE(StartPtySession(ModeFiveSeconds));
  TJoined C = Join();
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer && C.Peer);

  ASSERT_TRUE(SendAndWait(C, "c1"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "c1" && Bridge.Transmitter().PaceTimer().Enabled(); }));
  ASSERT_TRUE(SendAndWait(A, "A1"));
  ASSERT_TRUE(SendAndWait(B, "B1"));
  ASSERT_TRUE(SendAndWait(B, "B2"));
  ASSERT_EQ(Queued(), 3u);

  Bridge.Transmitter().Step();
  EXPECT_EQ(Queued(), 2u);
  EXPECT_EQ(Holder(), A.Id);
  Bridge.Transmitter().Step();
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(Holder(), B.Id);
  EXPECT_FALSE((Bridge.Transmitter().Pacing() == TTxPacing::Idle));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "c1A1B1B2"; }));

  // The next tick finds the queue empty: the transmitter is idle and the
  // timer stops until a drain notice starts it again.
  Bridge.Transmitter().Step();
  EXPECT_TRUE((Bridge.Transmitter().Pacing() == TTxPacing::Idle));
  EXPECT_FALSE(Bridge.Transmitter().PaceTimer().Enabled());
  EXPECT_EQ(Holder(), B.Id);
}

TEST_F(TransmitTest, OverflowWritesTheTailAndReportsTheLoss) {
  LogTo();
  Change([](TBridgeSettings& S) {
    S.LogErrors = true;
    S.TxBuffer = 0;  // "1 kB"
  });
  UsePty();
  // Held open by the test so that it can stop the line's output: the port's
  // writer then keeps everything it is handed.
  const int Slave = ::open(Pty->SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(Slave, 0);
  UseAccessMode(ModeNone);
  UseFreePort();
  ASSERT_TRUE(PressRun());
  ASSERT_EQ(Bridge.Serial().Buffers.WriteSize, 1024);
  ASSERT_EQ(::tcflow(Slave, TCOOFF), 0);
  const std::string Filler(1020, 'f');
  Bridge.Serial().WriteText(Filler);
  ASSERT_EQ(Bridge.Serial().WriteBufFree(), 4);

  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  ASSERT_TRUE(SendAndWait(A, "0123456789"));
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  const QString Last = QString::fromStdString(Bridge.LastError().Text);
  EXPECT_TRUE(QRegularExpression(R"(^B/O \(\d\d\D\d\d( \d{1,2}\D\d\d)?\)$)").match(Last).hasMatch())
      << Last.toStdString();
  EXPECT_EQ(Bridge.Figures().TxBytes, 4);
  EXPECT_EQ(Holder(), A.Id);

  ASSERT_EQ(::tcflow(Slave, TCOON), 0);
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received().size() >= Filler.size() + 4; }));
  EXPECT_EQ(Pty->Received(), Filler + "6789");

  PressStop();
  ::close(Slave);
  const std::string Log = ReadWholeFile(LogFileName());
  EXPECT_TRUE(QRegularExpression(R"(\r\nBuffer Overflow, 6 byte\(s\) lost \(\d\d\D\d\d( \d{1,2}\D\d\d)?\)\r\n)")
                  .match(QString::fromLatin1(Log)).hasMatch())
      << Log;
}

// With the port closed the free space is 0: a chunk that a running timer
// takes is counted as an overflow, nothing is written, Tx Bytes stays.
TEST_F(TransmitTest, ChunkTakenAfterStopIsAnOverflow) {
  ASSERT_TRUE(StartPtySession(ModeFiveSeconds));
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer);
  ASSERT_TRUE(SendAndWait(A, "a1"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Transmitter().PaceTimer().Enabled(); }));
  ASSERT_TRUE(SendAndWait(B, "b1"));
  PressStop();
  const int64_t Errors = Bridge.Figures().ErrorCount;

  Bridge.Transmitter().Step();
  EXPECT_EQ(Bridge.Figures().ErrorCount, Errors + 1);
  EXPECT_EQ(Bridge.Figures().TxBytes, 2);
  EXPECT_EQ(Holder(), B.Id);
  Bridge.Transmitter().Step();
  EXPECT_TRUE((Bridge.Transmitter().Pacing() == TTxPacing::Idle));
  EXPECT_FALSE(Bridge.Transmitter().PaceTimer().Enabled());
}

struct RdsSessionCase {
  const char* Name;
  const char* Chunk;
  int Interval;
};

const RdsSessionCase kRdsSessionCases[] = {
    {"PsLowerCase", "ps=Quillan\r\n", 750},
    {"Msg", "*MSG\r\n", 400},
    {"NoMarker", "hello\r\n", 101},
};

void PrintTo(const RdsSessionCase& Case, std::ostream* Out) { *Out << Case.Name; }

class TransmitRdsTest : public TransmitTest, public ::testing::WithParamInterface<RdsSessionCase> {};

TEST_P(TransmitRdsTest, WrittenChunkSetsTheTransmitInterval) {
  ASSERT_TRUE(StartNullSession(ModeRds));
  ASSERT_EQ(Bridge.Transmitter().PaceTimer().Interval(), 101);
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  // A different interval first, so that the case's own value has to be set.
  ASSERT_TRUE(SendAndWait(A, GetParam().Interval == 750 ? "G=1" : "TEXT=x"));
  ASSERT_NE(Bridge.Transmitter().PaceTimer().Interval(), GetParam().Interval);
  ASSERT_TRUE(SendAndWait(A, GetParam().Chunk));
  EXPECT_EQ(Bridge.Transmitter().PaceTimer().Interval(), GetParam().Interval);
}

INSTANTIATE_TEST_SUITE_P(Commands, TransmitRdsTest, ::testing::ValuesIn(kRdsSessionCases),
                         CaseName());

TEST_F(TransmitTest, RdsPacingOnlyInRdsMode) {
  ASSERT_TRUE(StartNullSession(ModeTenthSecond));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  ASSERT_TRUE(SendAndWait(A, "PS=abc"));
  EXPECT_EQ(Bridge.Transmitter().PaceTimer().Interval(), 100);
}

TEST_F(TransmitTest, NullDeviceCountsAndLogsEachChunkOnArrival) {
  LogTo();
  Change([](TBridgeSettings& S) { S.LogTransmitted = true; });
  ASSERT_TRUE(StartNullSession(ModeFiveSeconds));
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer);

  const std::string First("a\0b\xff", 4);
  ASSERT_TRUE(SendAndWait(A, First));
  EXPECT_EQ(Bridge.Figures().TxBytes, 4);
  // Another client's chunk does not wait for a tick either.
  ASSERT_TRUE(SendAndWait(B, "cd"));
  EXPECT_EQ(Bridge.Figures().TxBytes, 6);
  EXPECT_EQ(Holder(), B.Id);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_FALSE(Bridge.Serial().Active());
  EXPECT_EQ(Bridge.Figures().ErrorCount, 0);

  PressStop();
  EXPECT_NE(ReadWholeFile(LogFileName()).find(First + "cd"), std::string::npos);
}

TEST_F(TransmitTest, NullDeviceLeavesNoTimerTickingWhileIdle) {
  ASSERT_TRUE(StartNullSession(ModeNone));
  // A timer left running from an earlier session with a real port.
  Bridge.Transmitter().PaceTimer().SetEnabled(true);
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  ASSERT_TRUE(SendAndWait(A, "x"));
  // Its next tick finds the queue empty: the transmitter is idle and the
  // timer sleeps, enabled, until a chunk comes.
  ASSERT_TRUE(WaitUntil([&] { return (Bridge.Transmitter().Pacing() == TTxPacing::Idle); }));
  EXPECT_TRUE(Bridge.Transmitter().PaceTimer().Enabled());
  EXPECT_TRUE(Bridge.Transmitter().PaceTimer().Parked());
  ASSERT_TRUE(SendAndWait(A, "y"));
  EXPECT_EQ(Bridge.Figures().TxBytes, 2);
  ASSERT_TRUE(WaitUntil([&] { return (Bridge.Transmitter().Pacing() == TTxPacing::Idle) && Bridge.Transmitter().PaceTimer().Parked(); }));
}

TEST_F(TransmitTest, DroppedChunksQueueNothing) {
  Bridge.Shared().BanList = {"127.0.0.5"};
  ASSERT_TRUE(StartNullSession(ModeNone));
  TJoined Good = Join();
  TJoined Bad = Join("127.0.0.5");
  ASSERT_TRUE(Good.Peer && Bad.Peer);

  ASSERT_TRUE(Bad.Peer->Send("banned"));
  ASSERT_TRUE(SendAndWait(Good, "ok"));
  SpinFor(100);
  EXPECT_EQ(Bridge.Figures().TxBytes, 2);
  EXPECT_EQ(Holder(), Good.Id);

  // An empty read queues nothing and leaves the transmitter as it was.
  std::string Empty;
  const bool Idle = (Bridge.Transmitter().Pacing() == TTxPacing::Idle);
  Bridge.ClientChunkArrived((*Bridge.Server().Clients)[0], Empty);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ((Bridge.Transmitter().Pacing() == TTxPacing::Idle), Idle);

  // No session: dropped too.
  PressStop();
  ASSERT_TRUE(Good.Peer->Send("late"));
  SpinFor(100);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(Bridge.Figures().TxBytes, 2);
}

TEST_F(TransmitTest, SecondClientInStrictlyOneIsDropped) {
  ASSERT_TRUE(StartNullSession(ModeStrictly1));
  TJoined First = Join();
  TJoined Second = Join();
  ASSERT_TRUE(First.Peer && Second.Peer);
  ASSERT_TRUE(Second.Peer->Send("second"));
  ASSERT_TRUE(SendAndWait(First, "first"));
  SpinFor(100);
  EXPECT_EQ(Bridge.Figures().TxBytes, 5);
  EXPECT_EQ(Holder(), First.Id);
}

// A port that closes before its output drained takes its drain notice with
// it. The queue must not wait for that notice in the next session.
struct StallCase {
  const char* Name;
  bool QueuedBeforeStop;
};

void PrintTo(const StallCase& Case, std::ostream* Out) { *Out << Case.Name; }

class TransmitStallTest : public TransmitTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(TransmitStallTest, QueueMovesAgainAfterTheNextStart) {
  int Slave = -1;
  TJoined A, B;
  ASSERT_NO_FATAL_FAILURE(StartWithOutputStopped(Slave, A, B));

  // A's chunk is written at once but cannot leave: the line is stopped.
  ASSERT_TRUE(SendAndWait(A, "a1"));
  ASSERT_EQ(Holder(), A.Id);
  if (GetParam().QueuedBeforeStop) {
    ASSERT_TRUE(SendAndWait(B, "b1"));
  }
  ASSERT_FALSE(Bridge.Transmitter().PaceTimer().Enabled());
  ASSERT_FALSE((Bridge.Transmitter().Pacing() == TTxPacing::Idle));

  // "Stop" drops the unsent output and with it the drain notice.
  PressStop();
  ASSERT_EQ(::tcflow(Slave, TCOON), 0);
  SpinFor(50);
  ASSERT_TRUE(PressRun());
  if (!GetParam().QueuedBeforeStop) {
    ASSERT_TRUE(SendAndWait(B, "b1"));
  }

  EXPECT_TRUE(WaitUntil([&] { return Pty->Received() == "b1"; }, 3000)) << Pty->Received();
  EXPECT_EQ(Holder(), B.Id);
  ::close(Slave);
}

const StallCase kStallCases[] = {
    {"ChunkArrivesInNextSession", false},
    {"ChunkQueuedBeforeStop", true},
};

INSTANTIATE_TEST_SUITE_P(LostDrain, TransmitStallTest, ::testing::ValuesIn(kStallCases),
                         CaseName());

// While the output is still draining, the holder change waits for the drain
// notice and one full interval after it.
TEST_F(TransmitTest, OtherClientWaitsForTheDrainWhileOutputIsPending) {
  int Slave = -1;
  TJoined A, B;
  ASSERT_NO_FATAL_FAILURE(StartWithOutputStopped(Slave, A, B));

  ASSERT_TRUE(SendAndWait(A, "a1"));
  ASSERT_TRUE(SendAndWait(B, "b1"));
  SpinFor(300);
  EXPECT_EQ(Queued(), 1u);
  EXPECT_EQ(Holder(), A.Id);

  ASSERT_EQ(::tcflow(Slave, TCOON), 0);
  EXPECT_TRUE(WaitUntil([&] { return Pty->Received() == "a1b1"; }, 3000)) << Pty->Received();
  EXPECT_EQ(Holder(), B.Id);
  ::close(Slave);
}

}  // namespace

namespace {

// Past its bound the queue stops every connection from being read; the bytes
// wait in the kernel and come in once the queue has drained to half.
TEST_F(TransmitTest, QueueOverItsBoundPausesReadingUntilItHasDrained) {
  ASSERT_TRUE(StartPtySession(ModeFiveSeconds));
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer);
  ASSERT_TRUE(SendAndWait(A, "a"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "a"; }));

  for (size_t I = 0; I <= TxQueueChunkLimit; ++I) ASSERT_TRUE(SendAndWait(B, "b")) << I;
  EXPECT_EQ(Queued(), TxQueueChunkLimit + 1);
  EXPECT_TRUE(Bridge.Transmitter().ReadersPaused());

  ASSERT_TRUE(B.Peer->Send("late"));
  TJoined C = Join();  // a connection accepted meanwhile is not read either
  ASSERT_TRUE(C.Peer && C.Peer->Send("c"));
  SpinFor(200);
  EXPECT_EQ(Queued(), TxQueueChunkLimit + 1);

  // B's queued chunks go out in one step; the queue is empty, reading resumes
  // and the waiting bytes arrive, none lost.
  Bridge.Transmitter().Step();
  EXPECT_FALSE(Bridge.Transmitter().ReadersPaused());
  const std::string Expected = "a" + std::string(TxQueueChunkLimit + 1, 'b') + "late";
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received().size() >= Expected.size(); }));
  EXPECT_EQ(Pty->Received().substr(0, Expected.size()), Expected);
  ASSERT_TRUE(WaitUntil([&] { return Queued() == 1; }));  // C's chunk waits for its tick
}

}  // namespace

namespace {

// Pushes what the kernel takes now from Client, up to Left bytes; returns the count.
size_t PushSome(TBridgeClient& Client, size_t& Left) {
  static const std::string Block(16 * 1024, 'x');
  size_t Pushed = 0;
  while (Left > 0) {
    const ssize_t Sent =
        ::send(Client.Handle(), Block.data(), std::min(Left, Block.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (Sent <= 0) break;
    Left -= static_cast<size_t>(Sent);
    Pushed += static_cast<size_t>(Sent);
  }
  return Pushed;
}

// While the queue's bound keeps every connection from being read, a client
// that closes or resets is still seen at once: its descriptor goes and its
// disconnect is handled without waiting for the queue to drain.
TEST_F(TransmitTest, ClosesAndResetsAreSeenWhileReadingIsPaused) {
  ASSERT_TRUE(StartPtySession(ModeFiveSeconds));
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer);
  ASSERT_TRUE(SendAndWait(A, "a"));
  for (size_t I = 0; I <= TxQueueChunkLimit; ++I) ASSERT_TRUE(SendAndWait(B, "b")) << I;
  ASSERT_TRUE(Bridge.Transmitter().ReadersPaused());

  // A reset and an orderly close with nothing unread end their connections
  // at once; an orderly close behind unread bytes waits until they are read.
  TJoined C = Join();
  TJoined D = Join();
  TJoined E = Join();
  ASSERT_TRUE(C.Peer && D.Peer && E.Peer);
  ASSERT_TRUE(C.Peer->Send("c"));
  const int Before = ClientCount();
  C.Peer->Close();
  D.Peer->Reset();
  E.Peer->Close();
  EXPECT_TRUE(WaitUntil([&] { return ClientCount() == Before - 2; }));
  EXPECT_NE(ClientById(*Bridge.Server().Clients, C.Id), nullptr);
  EXPECT_TRUE(Bridge.Transmitter().ReadersPaused());
}

// A device that stops taking bytes holds the queue over its bound: closes are
// still seen meanwhile, and once the device drains the transmitter moves on
// by itself until every client's bytes have been taken.
TEST_F(TransmitTest, UpstreamStallResumesByItselfWhenTheDeviceDrains) {
  ASSERT_TRUE(StartPtySession(ModeNone));
  TJoined Senders[3] = {Join(), Join(), Join()};
  for (auto& S : Senders) ASSERT_TRUE(S.Peer);
  constexpr size_t Each = 2 * 1024 * 1024;
  size_t Left[3] = {Each, Each, Each};
  // The device reads nothing: the clients push until the queue's bound stops
  // the reading.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int I = 0; I < 3; ++I) PushSome(*Senders[I].Peer, Left[I]);
        return Bridge.Transmitter().ReadersPaused();
      },
      10000));
  // A client closes during the stall with a byte not read yet: its end
  // waits for that byte, which is read once the stall is over.
  TJoined Quitter = Join();
  ASSERT_TRUE(Quitter.Peer && Quitter.Peer->Send("q"));
  const int Before = ClientCount();
  Quitter.Peer->Close();
  SpinFor(100);
  EXPECT_EQ(ClientCount(), Before);
  EXPECT_TRUE(Bridge.Transmitter().ReadersPaused());

  // The device drains: nothing else moves the queue.
  EXPECT_TRUE(WaitUntil(
      [&] {
        Pty->Received();
        for (int I = 0; I < 3; ++I) PushSome(*Senders[I].Peer, Left[I]);
        return Left[0] + Left[1] + Left[2] == 0 && Bridge.Transmitter().Queue().Empty() && !Bridge.Transmitter().ReadersPaused();
      },
      60000))
      << Left[0] << " " << Left[1] << " " << Left[2] << " queued " << Bridge.Transmitter().Queue().Bytes;
  EXPECT_TRUE(WaitUntil([&] { return Pty->Received().size() == static_cast<size_t>(Bridge.Figures().TxBytes); }));
  EXPECT_TRUE(WaitUntil([&] { return ClientCount() == Before - 1; }));
  EXPECT_NE(Pty->Received().find('q'), std::string::npos);
}

}  // namespace

namespace {

size_t SumOfLostCounts(const std::string& Log) {
  size_t Sum = 0;
  for (size_t At = Log.find(" byte(s) lost"); At != std::string::npos; At = Log.find(" byte(s) lost", At + 1)) {
    size_t Start = At;
    while (Start > 0 && std::isdigit(static_cast<unsigned char>(Log[Start - 1]))) --Start;
    Sum += std::stoul(Log.substr(Start, At - Start));
  }
  return Sum;
}

// Bytes written to the port that the device never took (it vanished while its
// line was stopped) are counted and reported with the system's reason: every
// accepted byte reached the device or was reported lost.
TEST_F(TransmitTest, BytesTheVanishedDeviceNeverTookAreReported) {
  LogTo();
  Change([](TBridgeSettings& S) { S.LogErrors = true; });
  int Slave = -1;
  TJoined A, B;
  ASSERT_NO_FATAL_FAILURE(StartWithOutputStopped(Slave, A, B));
  std::string Sent;
  for (int I = 0; I < 10; ++I) {
    const std::string Record = "record " + std::to_string(I) + "\n";
    ASSERT_TRUE(SendAndWait(A, Record));
    Sent += Record;
  }
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Figures().TxBytes == static_cast<int64_t>(Sent.size()); }));
  const std::string Reached = Pty->Received();
  Pty->CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return !Bridge.DeviceOpen(); }, 3000));
  ::close(Slave);

  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  EXPECT_EQ(Bridge.LastError().Text.rfind("W/E (", 0), 0u) << Bridge.LastError().Text;
  PressStop();  // closes the log
  const std::string Log = ReadWholeFile(LogFileName());
  EXPECT_NE(Log.find("\r\nSerial Write Error - "), std::string::npos) << Log;
  EXPECT_EQ(Reached.size() + SumOfLostCounts(Log), Sent.size()) << Log;
}

}  // namespace

namespace {

// The device vanishes while a chunk waits for its output to drain: its drain
// notice goes with it, so the close itself must set the queue going again
// (the chunk is then reported lost, as any chunk taken while the port is
// closed), or reading, paused by a full queue, would never resume.
TEST_F(TransmitTest, QueueWaitingForADrainMovesOnWhenTheDeviceVanishes) {
  int Slave = -1;
  TJoined A, B;
  ASSERT_NO_FATAL_FAILURE(StartWithOutputStopped(Slave, A, B));
  ASSERT_TRUE(SendAndWait(A, "a1"));
  ASSERT_TRUE(SendAndWait(B, "b1"));
  ASSERT_EQ(Queued(), 1u);
  ASSERT_NO_FATAL_FAILURE(VanishDevice(Slave));
  EXPECT_TRUE(WaitUntil([&] { return Queued() == 0; }, 3000)) << "the queue waits for a drain that cannot come";
}

// The device vanishes while chunks wait for its output to drain; once a new
// device is opened the queue moves again, and a newcomer's bytes reach it.
TEST_F(TransmitTest, QueueMovesOnAfterTheDeviceVanishedAndCameBack) {
  int Slave = -1;
  TJoined A, B;
  ASSERT_NO_FATAL_FAILURE(StartWithOutputStopped(Slave, A, B));
  ASSERT_TRUE(SendAndWait(A, "a1"));
  ASSERT_TRUE(SendAndWait(B, "b1"));
  ASSERT_TRUE(SendAndWait(A, "a2"));
  ASSERT_EQ(Queued(), 2u);
  ASSERT_NO_FATAL_FAILURE(VanishDevice(Slave));
  UsePty(0);
  Bridge.StartAttempt();
  ASSERT_TRUE(Bridge.DeviceOpen());
  TJoined C = Join();
  ASSERT_TRUE(C.Peer && C.Peer->Send("c1"));
  EXPECT_TRUE(WaitUntil([&] { return Pty->Received().find("c1") != std::string::npos; }, 5000))
      << Pty->Received() << " queued " << Queued() << " idle " << (Bridge.Transmitter().Pacing() == TTxPacing::Idle) << " timer "
      << Bridge.Transmitter().PaceTimer().Enabled() << Bridge.Transmitter().PaceTimer().Parked();
}

}  // namespace

namespace {

// A device that talks more often than once per slot pushes every change of
// holder back, so another client's chunk waits for as long as it talks;
// MaxWait bounds that wait.
struct ChattyCase {
  const char* Name;
  int MaxWaitMs;
  bool GoesOut;  // within a second and a half of talk
};

void PrintTo(const ChattyCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ChattyDeviceTest : public TransmitTest, public ::testing::WithParamInterface<ChattyCase> {
protected:
  // Mode "(None)" on a pty, clients A and B; A holds access, B's chunk waits
  // while the device writes a byte every 20 ms (the slot is 50 ms).
  void StartTalking(TJoined& A, TJoined& B) {
    Change([](TBridgeSettings& S) { S.MaxWaitMs = GetParam().MaxWaitMs; });
    ASSERT_TRUE(StartPtySession(ModeNone));
    A = Join();
    B = Join();
    ASSERT_TRUE(A.Peer && B.Peer);
    ASSERT_TRUE(SendAndWait(A, "a1"));
    ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "a1"; }));
    Talk.setInterval(20);
    QObject::connect(&Talk, &QTimer::timeout, [this] { Pty->Write("x"); });
    Talk.start();
    SpinFor(100);
    ASSERT_TRUE(SendAndWait(B, "b1"));
  }

  QTimer Talk;
};

TEST_P(ChattyDeviceTest, WaitingChunkGoesOutOnlyWithMaxWait) {
  TJoined A, B;
  ASSERT_NO_FATAL_FAILURE(StartTalking(A, B));
  const bool Through = WaitUntil([&] { return Pty->Received() == "a1b1"; }, 1500);
  EXPECT_EQ(Through, GetParam().GoesOut) << Pty->Received();
  EXPECT_EQ(Holder() == B.Id, GetParam().GoesOut);
}

INSTANTIATE_TEST_SUITE_P(MaxWait, ChattyDeviceTest,
                         ::testing::Values(ChattyCase{"Unbounded", 0, false}, ChattyCase{"Bounded", 300, true}),
                         CaseName());

// A chunk held back more than ten seconds is told of once, on standard
// error, in the "Min. Delay" advice and in its client's tooltip.
TEST_F(TransmitTest, LongWaitBehindTheDeviceIsToldOnce) {
  ASSERT_TRUE(StartPtySession(ModeNone));
  TJoined A = Join();
  TJoined B = Join();
  ASSERT_TRUE(A.Peer && B.Peer);
  ASSERT_TRUE(SendAndWait(A, "a1"));
  ASSERT_TRUE(SendAndWait(B, "b1"));
  ASSERT_EQ(Queued(), 1u);
  // As if the device had talked for eleven seconds.
  Bridge.Transmitter().SetClock([] { return SteadyMs() + 11000; });
  StderrCapture Capture;
  for (int I = 0; I < 3; ++I) {
    ASSERT_TRUE(Pty->Write("x"));
    ASSERT_TRUE(WaitUntil([&] { return Bridge.Transmitter().LongestWaitMs() > 0; }));
  }
  SpinFor(100);
  const std::string Said = Capture.Text();
  EXPECT_NE(Said.find("has waited 11 s at the head of the transmit queue"), std::string::npos) << Said;
  EXPECT_EQ(Said.find("MaxWait="), Said.rfind("MaxWait=")) << "told more than once: " << Said;
  EXPECT_NE(Bridge.GatheringAdvice(true).find("waited up to 11 s"), std::string::npos) << Bridge.GatheringAdvice(true);
  const int Row = 1;
  EXPECT_NE(Bridge.ClientTip(Row).find("waited 11 s"), std::string::npos) << Bridge.ClientTip(Row);
}

}  // namespace

namespace {

// --- Bytes that find no device open -----------------------------------------

// The log's overflow record for Count bytes, its short timestamp matched.
bool IsOverflowRecord(const std::string& Log, size_t Count) {
  const QRegularExpression Record(QRegularExpression::anchoredPattern(
      "\r\nBuffer Overflow, " + QString::number(Count) + R"( byte\(s\) lost \(\d\d/\d\d \d{1,2}:\d\d\)\r\n)"));
  return Record.match(QString::fromLatin1(Log.data(), qsizetype(Log.size()))).hasMatch();
}

// A chunk that meets a device that has just gone, its hang-up not noticed yet,
// is a chunk that finds the port closed: the overflow record and "B/O", not a
// record of its own; the loss counts as the device's.
TEST_F(TransmitTest, ChunkMeetingADeviceJustGoneIsAnOverflowOfAGoneDevice) {
  LogTo();
  Change([](TBridgeSettings& S) { S.LogErrors = true; });
  ASSERT_TRUE(StartPtySession(ModeNone));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  ASSERT_TRUE(A.Peer->Send("one"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "one"; }));
  ASSERT_TRUE(WaitUntil([&] { return (Bridge.Transmitter().Pacing() == TTxPacing::Idle); }));

  // Gone, and the event loop has not run since: the step itself meets it.
  Pty->CloseMaster();
  ASSERT_TRUE(Bridge.DeviceOpen());
  Dispatch([&] { Bridge.Transmitter().Push("12345", Bridge.Transmitter().Holder()); });

  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  EXPECT_EQ(Bridge.Figures().TxBytes, 3);
  EXPECT_EQ(Bridge.LastError().Text.rfind("B/O (", 0), 0u) << Bridge.LastError().Text;
  EXPECT_EQ(Bridge.Totals().BytesLostDeviceGone, 5);
  EXPECT_EQ(Bridge.Totals().BytesLostOverflow, 0);
  ASSERT_TRUE(WaitUntil([&] { return !Bridge.DeviceOpen(); }, 3000));
  // The close finds nothing more to report.
  EXPECT_EQ(Bridge.Figures().ErrorCount, 1);
  PressStop();
  const std::string Log = ReadWholeFile(LogFileName());
  EXPECT_TRUE(IsOverflowRecord(Log, 5)) << Log;
}

// Chunks that find the port closed because the device is away, while the
// session runs or before it first came up ("Connecting..."), are counted and
// reported the same way: an overflow for "Errors:" and "Last:", lost for want
// of a device in the metrics and the journal.
struct AwayCase {
  const char* Name;
  bool SessionFirst;  // the device was open once, then went
};

void PrintTo(const AwayCase& Case, std::ostream* Out) { *Out << Case.Name; }

class DeviceAwayTest : public TransmitTest, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(DeviceAwayTest, ChunkIsCountedAsLostForWantOfADevice) {
  UseAccessMode(ModeNone);
  UsePty();
  UseFreePort();
  if (GetParam().SessionFirst) {
    ASSERT_TRUE(PressRun());
    Pty->CloseMaster();
    ASSERT_TRUE(WaitUntil([&] { return !Bridge.DeviceOpen(); }, 3000));
    ASSERT_TRUE(Bridge.SessionRunning());
  } else {
    Change([&](TBridgeSettings& S) { S.Ports["COM1"] = Temp.File("no-such-device"); });
    EXPECT_FALSE(PressRun());
    ASSERT_EQ(Bridge.State(), TRunState::Connecting);
  }
  const int64_t ErrorsBefore = Bridge.Figures().ErrorCount;
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  SetJournalLines(true);
  StderrCapture Journal;
  const std::string Command(1000, 'c');
  ASSERT_TRUE(A.Peer->Send(Command));
  const bool Counted = WaitUntil([&] { return Bridge.Totals().BytesLostDeviceGone == 1000; }, 3000);
  const std::string Lines = Journal.Text();
  SetJournalLines(false);
  ASSERT_TRUE(Counted) << Bridge.Totals().BytesLostDeviceGone << " device_gone, " << Bridge.Totals().BytesLostOverflow
                       << " overflow";
  EXPECT_EQ(Bridge.Totals().BytesLostOverflow, 0);
  EXPECT_GT(Bridge.Figures().ErrorCount, ErrorsBefore);
  EXPECT_EQ(Bridge.LastError().Text.rfind("B/O (", 0), 0u) << Bridge.LastError().Text;
  EXPECT_NE(Lines.find("byte(s) lost: COM1 is not open (device gone), client 127.0.0.1:"), std::string::npos) << Lines;
  EXPECT_EQ(Bridge.Figures().TxBytes, 0);
}

INSTANTIATE_TEST_SUITE_P(States, DeviceAwayTest,
                         ::testing::Values(AwayCase{"DuringASession", true}, AwayCase{"WhileConnecting", false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// After "Stop" the operator has chosen that nothing is served: a client's
// bytes are dropped without a count, as before any "Run!".
TEST_F(TransmitTest, ChunkAfterStopIsDroppedWithoutACount) {
  ASSERT_TRUE(StartPtySession(ModeNone));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  PressStop();
  ASSERT_TRUE(A.Peer->Send("late"));
  ASSERT_TRUE(WaitUntil([&] { return StateOfId(A.Id) && StateOfId(A.Id)->Figures.BytesFrom == 4; }));
  EXPECT_EQ(Bridge.Figures().ErrorCount, 0);
  EXPECT_EQ(Bridge.Totals().BytesLostDeviceGone + Bridge.Totals().BytesLostOverflow, 0);
}

}  // namespace
