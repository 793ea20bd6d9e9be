// The transmitter on its own, with a fake serial port, a fake rest of the
// program and a fake clock: its pacing states after each kind of event, what
// it writes and loses, back-pressure, and the access mode's interval. Its
// timer never ticks here (the event loop does not run); a tick is a Step().

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/accessmode.h"
#include "bridge/transmitter.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

// Stands in for the serial port with plain fields that tests set: Room reports 0 whenever the port
// is closed, whatever Free holds, and Write keeps only the first Takes bytes it is given and
// returns that count.
class FakePort : public TTxPort {
public:
  bool IsNull = false;
  bool IsOpen = true;
  // Write never lowers Free, so Room keeps reporting 1048576 bytes, more than the 200001 bytes the
  // longest test writes.
  size_t Free = 1 << 20;
  bool Pending = false;
  // At most this many bytes of a write are taken (a device just gone: 0).
  size_t Takes = SIZE_MAX;
  std::string Written;

  bool Null() const override { return IsNull; }
  bool Open() const override { return IsOpen; }
  size_t Room() const override { return IsOpen ? Free : 0; }
  bool Draining() const override { return Pending; }
  size_t Write(const std::string& Bytes) override {
    const size_t Taken = std::min(Bytes.size(), Takes);
    Written.append(Bytes, 0, Taken);
    return Taken;
  }
};

// One ChunkLost call as FakeHost records it; the defaulted == lets whole vectors of them be
// compared in one EXPECT_EQ.
struct Lost {
  const TClientState* Owner;
  size_t Count;
  bool DeviceGone;
  bool operator==(const Lost&) const = default;
};

// Records each callback in call order, so a test can set what the transmitter reported beside what
// the port took.
class FakeHost : public TTxHost {
public:
  std::vector<bool> Pauses;
  std::vector<Lost> Losses;
  std::string Counted;  // what ChunkWritten was told of, in order
  int HolderChanges = 0;
  int Steps = 0;

  void PauseReaders(bool Paused) override { Pauses.push_back(Paused); }
  void ChunkLost(TClientState* Owner, size_t Count, bool DeviceGone) override {
    Losses.push_back({Owner, Count, DeviceGone});
  }
  void ChunkWritten(const std::string& Bytes, TClientState*, bool HolderChanged) override {
    Counted += Bytes;
    // The bool adds 0 or 1, so this counts the writes that were reported as changing the holder.
    HolderChanges += HolderChanged;
  }
  void StepDone() override { ++Steps; }
};

class TransmitterTest : public ::testing::Test {
protected:
  TransmitterTest() {
    // The clock is bound to Now, which only the tests move (Later adds 400 ms; the wait test adds
    // LongWaitMs, then 1000).
    Tx.SetClock([this] { return Now; });
    A->Id = {101, 1};
    B->Id = {102, 2};
  }

  FakePort Port;
  FakeHost Host;
  // Tx is given references to Port and Host, which are declared above it, so they are built before
  // it and destroyed after it.
  TTransmitter Tx{Port, Host};
  int64_t Now = 1000;
  std::shared_ptr<TClientState> A = std::make_shared<TClientState>();
  std::shared_ptr<TClientState> B = std::make_shared<TClientState>();
};

// --- The pacing states, as a table -----------------------------------------

// One event the transmitter sees.
enum class Ev {
  PushA,      // a chunk "a" of client A
  PushB,      // a chunk "b" of client B
  Tick,       // the timer's tick
  Drained,    // the port's drain notice
  Talk,       // serial input
  // Against a MaxWaitMs of 500 this step is still inside the wait, and against 300 it is past it;
  // the two MaxWait rows turn on that.
  Later,      // the clock moves on 400 ms
  Close,      // the port closes (its drain notice goes with it)
  PurgeB,     // B's waiting chunks are purged
};

// One row: the port's setup, the events in order, then the pacing state, the bytes written, the
// chunks still queued and the holder expected at the end.
struct PacingCase {
  const char* Name;
  bool NullDevice;
  bool Draining;  // the port's output has not drained
  int MaxWaitMs;
  std::vector<Ev> Events;
  TTxPacing Expected;
  const char* Written;
  size_t Queued;
  const char* Holder;  // "A", "B" or "" for nobody
};

// Lets gtest name a failing row instead of dumping the struct's bytes.
void PrintTo(const PacingCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Traced, HeldBackEndsWithTheHead: A's chunk goes out and A holds; B's chunk and A's second queue
// behind it (2 queued); input holds back; the tick gives B access and writes "b", while A's chunk
// stays queued for the next tick, so "ab", 1 queued, holder B.
const PacingCase kPacingCases[] = {
    {"NothingYet", false, false, 0, {}, TTxPacing::Idle, "", 0, ""},
    {"FirstChunkGoesAtOnce", false, false, 0, {Ev::PushA}, TTxPacing::Holding, "a", 0, "A"},
    {"HolderChunksGoAtOnce", false, false, 0, {Ev::PushA, Ev::PushA}, TTxPacing::Holding, "aa", 0, "A"},
    {"OtherClientWaitsForTheTick", false, false, 0, {Ev::PushA, Ev::PushB}, TTxPacing::WaitingForTick, "a", 1, "A"},
    {"HolderBehindOtherWaitsToo", false, false, 0, {Ev::PushA, Ev::PushB, Ev::PushA}, TTxPacing::WaitingForTick, "a",
     2, "A"},
    {"TickHandsAccessOver", false, false, 0, {Ev::PushA, Ev::PushB, Ev::Tick}, TTxPacing::Holding, "ab", 0, "B"},
    {"TickOnEmptyQueueMakesIdle", false, false, 0, {Ev::PushA, Ev::Tick}, TTxPacing::Idle, "a", 0, "A"},
    {"IdleAgainTakesAnyone", false, false, 0, {Ev::PushA, Ev::Tick, Ev::PushB}, TTxPacing::Holding, "ab", 0, "B"},
    {"OutputNotDrainedWaitsForRoom", false, true, 0, {Ev::PushA, Ev::PushB}, TTxPacing::WaitingForRoom, "a", 1, "A"},
    {"DrainNoticeStartsTheTick", false, true, 0, {Ev::PushA, Ev::PushB, Ev::Drained}, TTxPacing::WaitingForTick, "a",
     1, "A"},
    {"ClosedPortDropsItsNoticeAndMovesOn", false, true, 0, {Ev::PushA, Ev::PushB, Ev::Close},
     TTxPacing::WaitingForTick, "a", 1, "A"},
    {"SerialInputHoldsBack", false, false, 0, {Ev::PushA, Ev::PushB, Ev::Talk}, TTxPacing::HeldBack, "a", 1, "A"},
    {"SerialInputBeforeMaxWaitHoldsBack", false, false, 500, {Ev::PushA, Ev::PushB, Ev::Later, Ev::Talk},
     TTxPacing::HeldBack, "a", 1, "A"},
    {"MaxWaitEndsTheHoldingBack", false, false, 300, {Ev::PushA, Ev::PushB, Ev::Later, Ev::Talk},
     TTxPacing::WaitingForTick, "a", 1, "A"},
    {"HeldBackEndsWithTheHead", false, false, 0, {Ev::PushA, Ev::PushB, Ev::PushA, Ev::Talk, Ev::Tick},
     TTxPacing::WaitingForTick, "ab", 1, "B"},
    {"SerialInputWhileIdleChangesNothing", false, false, 0, {Ev::Talk}, TTxPacing::Idle, "", 0, ""},
    {"PurgedHeadLeavesTheHolder", false, false, 0, {Ev::PushA, Ev::PushB, Ev::PushB, Ev::PurgeB}, TTxPacing::Holding,
     "a", 0, "A"},
    {"NullTakesEveryoneAtOnce", true, false, 0, {Ev::PushA, Ev::PushB, Ev::PushA}, TTxPacing::Holding, "aba", 0, "A"},
};

class TransmitterPacingTest : public TransmitterTest, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(TransmitterPacingTest, StateAfterEvents) {
  const PacingCase& Case = GetParam();
  // Set before any event, so the row's port and wait limit hold from its first push.
  Port.IsNull = Case.NullDevice;
  Port.Pending = Case.Draining;
  Tx.SetMaxWait(Case.MaxWaitMs);
  for (Ev Event : Case.Events) {
    switch (Event) {
      case Ev::PushA: Tx.Push("a", A); break;
      case Ev::PushB: Tx.Push("b", B); break;
      case Ev::Tick: Tx.Step(); break;
      case Ev::Drained: Tx.PortDrained(); break;
      case Ev::Talk: Tx.DeviceTalked(); break;
      case Ev::Later: Now += 400; break;
      case Ev::Close:
        Port.IsOpen = false;
        Port.Pending = false;
        // The port is already marked closed and drained when the transmitter is told.
        Tx.PortClosed();
        break;
      case Ev::PurgeB: Tx.Purge(B.get()); break;
    }
  }
  EXPECT_EQ(Tx.Pacing(), Case.Expected) << PacingName(Tx.Pacing());
  // For a null device only what the host was told is checked, so the row holds whether or not
  // null-device bytes reach Port.
  EXPECT_EQ(Case.NullDevice ? Host.Counted : Port.Written, Case.Written);
  EXPECT_EQ(Host.Counted, Case.Written);
  EXPECT_EQ(Tx.Queue().Chunks.size(), Case.Queued);
  const std::string Holder = Tx.Holder() == A ? "A" : Tx.Holder() == B ? "B" : "";
  EXPECT_EQ(Holder, Case.Holder);
  // Every row must finish without any reported loss.
  EXPECT_TRUE(Host.Losses.empty());
}

INSTANTIATE_TEST_SUITE_P(Events, TransmitterPacingTest, ::testing::ValuesIn(kPacingCases), CaseName());

// --- Writing and losing -----------------------------------------------------

struct LossCase {
  const char* Name;
  bool Open;
  size_t Free;
  size_t Takes;
  const char* Written;
  std::vector<Lost> Losses;  // Owner filled in by the test
};

void PrintTo(const LossCase& Case, std::ostream* Out) { *Out << Case.Name; }

// Traced, CutThenGone: Room is 3, so the first 2 bytes of "12345" are lost as an overflow and
// "345" is offered; the port takes 1, so "3" is written and the other 2 are lost as gone.
const LossCase kLossCases[] = {
    {"Fits", true, 100, SIZE_MAX, "12345", {}},
    {"NoRoomCutsTheHead", true, 3, SIZE_MAX, "345", {{nullptr, 2, false}}},
    {"ClosedPortLosesAllAsGone", false, 0, SIZE_MAX, "", {{nullptr, 5, true}}},
    {"DeviceJustGoneTakesNothing", true, 100, 0, "", {{nullptr, 5, true}}},
    {"CutThenGone", true, 3, 1, "3", {{nullptr, 2, false}, {nullptr, 2, true}}},
};

class TransmitterLossTest : public TransmitterTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(TransmitterLossTest, WrittenAndLostAddUp) {
  const LossCase& Case = GetParam();
  Port.IsOpen = Case.Open;
  Port.Free = Case.Free;
  Port.Takes = Case.Takes;
  Tx.Push("12345", A);
  EXPECT_EQ(Port.Written, Case.Written);
  // What is counted as written is what the port took, never more.
  EXPECT_EQ(Host.Counted, Case.Written);
  std::vector<Lost> Expected = Case.Losses;
  // A's address exists only once the fixture is built, so the rows leave Owner null and it is
  // filled here.
  for (Lost& L : Expected) L.Owner = A.get();
  EXPECT_EQ(Host.Losses, Expected);
  // A becomes the holder even when every byte is lost.
  EXPECT_EQ(Tx.Holder(), A);
}

INSTANTIATE_TEST_SUITE_P(Ports, TransmitterLossTest, ::testing::ValuesIn(kLossCases), CaseName());

// --- Back-pressure and long runs -------------------------------------------

TEST_F(TransmitterTest, ReadersPauseOverTheBoundAndResumeBelowHalf) {
  Tx.Push("a", A);
  // With A holding, each B chunk waits for the tick, so this queues TxQueueChunkLimit + 1 chunks,
  // one past the bound.
  for (size_t I = 0; I <= TxQueueChunkLimit; ++I) Tx.Push("b", B);
  EXPECT_TRUE(Tx.ReadersPaused());
  EXPECT_EQ(Host.Pauses, std::vector<bool>{true});
  // More chunks while paused pause nothing again.
  Tx.Push("b", B);
  EXPECT_EQ(Host.Pauses, std::vector<bool>{true});
  // The tick gives B access and all its queued chunks go out, emptying the queue and resuming the
  // readers: "a" plus TxQueueChunkLimit + 2 "b"s.
  Tx.Step();
  EXPECT_FALSE(Tx.ReadersPaused());
  EXPECT_EQ(Host.Pauses, (std::vector<bool>{true, false}));
  EXPECT_EQ(Port.Written, "a" + std::string(TxQueueChunkLimit + 2, 'b'));
}

TEST_F(TransmitterTest, LongRunOfOneClientGoesOutInOneStep) {
  Tx.Push("b", B);
  constexpr size_t Run = 200000;
  // B holds, so each of A's chunks is queued.
  for (size_t I = 0; I < Run; ++I) Tx.Push("a", A);
  Tx.Push("b", B);
  ASSERT_EQ(Port.Written, "b");

  // One tick hands access to A and writes A's whole run, stopping at B's chunk.
  Tx.Step();
  EXPECT_EQ(Tx.Holder(), A);
  EXPECT_EQ(Tx.Queue().Chunks.size(), 1u);
  EXPECT_EQ(Tx.QueuedBytes(), 1u);
  EXPECT_EQ(Port.Written.size(), Run + 1);
  // The count of 2 fits one change at B's first write and one at the tick; A's later chunks add
  // none.
  EXPECT_EQ(Host.HolderChanges, 2);
}

TEST_F(TransmitterTest, LongestWaitCountsOnlyPastTenSecondsAndStartsAfreshEachSession) {
  Tx.Push("a", A);
  Tx.Push("b", B);
  // The clock did not move between the pushes, so B's chunk has waited exactly as long as Now
  // moves here.
  Now += LongWaitMs;
  Tx.DeviceTalked();
  // A wait of exactly LongWaitMs is not counted yet; 1000 ms later the full LongWaitMs + 1000 is
  // kept both overall and in B's figures.
  EXPECT_EQ(Tx.LongestWaitMs(), 0);
  Now += 1000;
  Tx.DeviceTalked();
  EXPECT_EQ(Tx.LongestWaitMs(), LongWaitMs + 1000);
  EXPECT_EQ(B->Figures.LongestWaitMs, LongWaitMs + 1000);
  // Only the transmitter's own figure is checked after this.
  Tx.SessionBegins();
  EXPECT_EQ(Tx.LongestWaitMs(), 0);
}

// --- The access mode --------------------------------------------------------

struct ModeCase {
  const char* Name;
  int32_t Code;
  TAccessMode::TKind Kind;
  bool ToEveryone;
  int Interval;
};

void PrintTo(const ModeCase& Case, std::ostream* Out) { *Out << Case.Name; }

// The code 20 is below the timer floor, so its interval is raised to MinTxInterval, while 100 and
// 5000 keep theirs; the codes that are not timed send to everyone only in None and StrictlyOne.
const ModeCase kModeCases[] = {
    {"None", NoAccessModeSlot, TAccessMode::TKind::Everyone, true, MinTxInterval},
    {"StrictlyOne", StrictlyOneSlot, TAccessMode::TKind::StrictlyOne, true, MinTxInterval},
    {"TenthSecond", 100, TAccessMode::TKind::Timed, false, 100},
    {"FiveSeconds", 5000, TAccessMode::TKind::Timed, false, 5000},
    {"Rds", RdsSlot, TAccessMode::TKind::Rds, false, 101},
    {"BelowTheTimerFloor", 20, TAccessMode::TKind::Timed, false, MinTxInterval},
};

class AccessModeKindTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(AccessModeKindTest, ModeAndInterval) {
  const ModeCase& Case = GetParam();
  const TAccessMode Mode = TAccessMode::FromCode(Case.Code);
  EXPECT_EQ(Mode.Kind(), Case.Kind);
  EXPECT_EQ(Mode.ToEveryone(), Case.ToEveryone);
  EXPECT_EQ(Mode.IntervalMs(), Case.Interval);
  // Each code round-trips, 20 included, even though its interval was raised.
  EXPECT_EQ(Mode.Code(), Case.Code);
}

INSTANTIATE_TEST_SUITE_P(Codes, AccessModeKindTest, ::testing::ValuesIn(kModeCases), CaseName());

// In RDS mode the interval is 101 ms, becomes 750 after a chunk like "PS=abc" and goes back to 101
// after any other chunk; in timed mode 100 the same chunk leaves it at 100.
TEST_F(TransmitterTest, RdsChunkSetsTheIntervalOtherModesKeepTheirs) {
  Tx.SetMode(TAccessMode::FromCode(RdsSlot));
  EXPECT_EQ(Tx.PaceTimer().Interval(), 101);
  Tx.Push("PS=abc", A);
  EXPECT_EQ(Tx.PaceTimer().Interval(), 750);
  Tx.Push("hello", A);
  EXPECT_EQ(Tx.PaceTimer().Interval(), 101);
  Tx.SetMode(TAccessMode::FromCode(100));
  Tx.Push("PS=abc", A);
  EXPECT_EQ(Tx.PaceTimer().Interval(), 100);
}

}  // namespace
