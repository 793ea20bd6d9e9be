// Read gathering: while the port's writer is more than a full read behind,
// the access holder's bytes gather in the kernel instead of coming one TCP
// segment at a time. Nothing may be lost, reordered, delayed past the
// writer's catching up, or spared a cut it would have had.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "bridge/readgathering.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

struct WaterCase {
  size_t Backlog;
  size_t Free;
  size_t Expected;
};

constexpr size_t KB = 1024;
constexpr size_t Max = 64 * KB;

const WaterCase kWaterCases[] = {
    {0, 4096 * KB, 1},                // the writer keeps up: read at once
    {Max - 1, 4096 * KB, 1},          // just below the mark
    {Max, 4096 * KB, Max},            // at the mark: a full read
    {1024 * KB, 4096 * KB, Max},      // far behind, plenty of room
    {Max, Max + 5, Max},              // room for just over one read
    {Max, Max - 1, 32 * KB},          // never above the free space
    {Max, 5000, 4096},                // a power of two below it
    {Max, 2, 2},
    {Max, 1, 1},
    {Max, 0, 1},                      // full: what comes is read, and cut, at once
};

class ReadLowWaterTest : public ::testing::TestWithParam<WaterCase> {};

TEST_P(ReadLowWaterTest, NeverAboveTheFreeSpaceOrOneRead) {
  const WaterCase& C = GetParam();
  EXPECT_EQ(ReadLowWaterFor(C.Backlog, C.Free, Max, Max), C.Expected);
}

INSTANTIATE_TEST_SUITE_P(Backlogs, ReadLowWaterTest, ::testing::ValuesIn(kWaterCases));

TEST(ReadLowWater, NoMarkNoGathering) { EXPECT_EQ(ReadLowWaterFor(1 << 20, 1 << 20, 0, Max), 1u); }

std::string Pattern(size_t Size, unsigned Seed) {
  std::mt19937 Gen(Seed);
  std::string Data(Size, '\0');
  for (auto& C : Data) C = static_cast<char>(Gen() & 0xFF);
  return Data;
}

constexpr int ModeNone = 0;
// "Tx Buffer Size" choices: 1 kB doubling, so 7 is 128 kB and 12 is 4 MB.
constexpr int TxBuffer128K = 7;
constexpr int TxBuffer4M = 12;

// A session on a pty whose device reads nothing until the test says so.
class ReadGatheringTest : public TBridgeFixture {
protected:
  bool Start(int TxBuffer) {
    Change([&](TBridgeSettings& S) { S.TxBuffer = TxBuffer; });
    return StartPtySession(ModeNone);
  }

  int64_t BytesFrom(const TJoined& Client) {
    const TClientState* State = StateOfId(Client.Id);
    return State ? State->Figures.BytesFrom : -1;
  }

  // The holder A has handed the port so much that its writer is behind; the
  // last of those bytes may be gathering already.
  void PutTheWriterBehind(TJoined& A, const std::string& First) {
    ASSERT_TRUE(A.Peer->Send(First, 10000));
    ASSERT_TRUE(WaitUntil([&] { return Bridge.Shared().ReadLowWater > 1; }, 10000));
    // Every full read has been taken; less than one is left in the kernel.
    ASSERT_TRUE(WaitUntil([&] { return BytesFrom(A) > static_cast<int64_t>(First.size() - ReadGatherMark); }, 10000));
  }
};

TEST_F(ReadGatheringTest, HolderBytesWaitBehindTheBacklogAndFollowItInOrder) {
  ASSERT_TRUE(Start(TxBuffer4M));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  const std::string First = Pattern(512 * KB, 1);
  PutTheWriterBehind(A, First);

  // A few bytes more are not worth a read while half a megabyte waits.
  const int64_t Before = BytesFrom(A);
  const size_t Left = First.size() - static_cast<size_t>(Before);
  const std::string Then = Pattern(std::min<size_t>(1000, ReadGatherMark - 1 - Left), 2);
  ASSERT_TRUE(A.Peer->Send(Then));
  SpinFor(200);
  EXPECT_EQ(BytesFrom(A), Before);

  // The device catches up: they are read and follow, nothing lost or cut.
  const std::string All = First + Then;
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received().size() >= All.size(); }, 20000));
  EXPECT_TRUE(Pty->Received() == All);
  EXPECT_EQ(BytesFrom(A), static_cast<int64_t>(All.size()));
  EXPECT_EQ(Bridge.Figures().TxBytes, static_cast<int64_t>(All.size()));
  EXPECT_EQ(Bridge.Figures().ErrorCount, 0);
  EXPECT_EQ(Bridge.Shared().ReadLowWater, 1u);
}

// A second connection ends the gathering before its first chunk is read:
// the holder's bytes that waited in the kernel still go before it, and the
// newcomer's chunk gets its turn as before.
TEST_F(ReadGatheringTest, ASecondClientEndsTheGathering) {
  ASSERT_TRUE(Start(TxBuffer4M));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  const std::string First = Pattern(512 * KB, 3);
  PutTheWriterBehind(A, First);
  TJoined B = Join();
  ASSERT_TRUE(B.Peer);
  EXPECT_EQ(Bridge.Shared().ReadLowWater, 1u);
  EXPECT_TRUE(WaitUntil([&] { return BytesFrom(A) == static_cast<int64_t>(First.size()); }));
  ASSERT_TRUE(B.Peer->Send("b"));
  EXPECT_TRUE(WaitUntil([&] { return BytesFrom(B) == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received().size() == First.size() + 1; }, 20000));
  EXPECT_TRUE(Pty->Received() == First + "b");
  EXPECT_EQ(Holder(), B.Id);
}

// With a port output that cannot hold what the client sends, the bytes
// that do not fit are read and cut as they come, as without gathering: the
// mark never lets more wait in the kernel than the output has room for.
TEST_F(ReadGatheringTest, BytesThatCannotFitAreStillReadAndCut) {
  ASSERT_TRUE(Start(TxBuffer128K));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  const size_t Sent = 1024 * KB;
  ASSERT_TRUE(A.Peer->Send(Pattern(Sent, 4), 10000));
  // The device reads nothing, yet every byte is taken from the client.
  ASSERT_TRUE(WaitUntil([&] { return BytesFrom(A) == static_cast<int64_t>(Sent); }, 10000));
  EXPECT_GT(Bridge.Figures().ErrorCount, 0);
  const TClientState* State = StateOfId(A.Id);
  ASSERT_NE(State, nullptr);
  EXPECT_EQ(Bridge.Figures().TxBytes + State->Figures.OverflowBytes, static_cast<int64_t>(Sent));
  // The output's room plus what the pseudo-terminal itself holds (it reports
  // no output queue).
  EXPECT_LE(Bridge.Figures().TxBytes, static_cast<int64_t>(128 * KB + ReadGatherMark));
}

// The port closing takes the backlog with it: the holder is read at once again.
TEST_F(ReadGatheringTest, StopEndsTheGathering) {
  ASSERT_TRUE(Start(TxBuffer4M));
  TJoined A = Join();
  ASSERT_TRUE(A.Peer);
  PutTheWriterBehind(A, Pattern(512 * KB, 5));
  PressStop();
  EXPECT_EQ(Bridge.Shared().ReadLowWater, 1u);
  ASSERT_TRUE(A.Peer->Send("after"));
  EXPECT_TRUE(WaitUntil([&] { return BytesFrom(A) == static_cast<int64_t>(512 * KB + 5); }));
}

}  // namespace
