// The advice on the gathering settings from given timings: the two groups of
// gaps, the suggested "Min. Delay" between them, the chunks the current
// setting split, and the suggested "Max. Length".

#include <gtest/gtest.h>

#include <vector>

#include "bridge/advice.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

struct AdviceCase {
  const char* Name;
  std::vector<int64_t> GapsMs;  // between successive serial reads
  int MinDelayMs;
  size_t Inner;  // gaps that belong inside answers
  int SuggestedMs;
  size_t Split;
  size_t Merged;
};

const AdviceCase kAdviceCases[] = {
    // Answers of three parts 10 ms apart, 400 ms between answers.
    {"SplitAnswers", {10, 10, 400, 10, 10, 400, 10, 10}, 4, 6, 20, 6, 0},
    {"WellSet", {10, 10, 400, 10, 10, 400, 10, 10}, 30, 6, 20, 0, 0},
    // Short pauses close to short inner gaps: the middle between them wins.
    {"NarrowPauses", {2, 2, 8, 2, 8}, 10, 3, 5, 0, 2},
    // No pause seen yet: every gap is an inner one.
    {"OnlyInner", {10, 12, 11}, 5, 3, 24, 3, 0},
    // Sub-millisecond read splits are no second group.
    {"KernelSplits", {0, 0, 10, 0, 10, 300, 0, 10}, 4, 7, 20, 3, 0},
};

class AdviceTest : public ::testing::TestWithParam<AdviceCase> {};

TEST_P(AdviceTest, SuggestsADelayBetweenTheGroups) {
  const AdviceCase& Case = GetParam();
  TGatherStats Stats;
  int64_t At = 1000000;
  Stats.Input(At);
  for (int64_t Gap : Case.GapsMs) Stats.Input(At += Gap * 1000);
  const TGatherAdvice Advice = Stats.Advise(Case.MinDelayMs);
  EXPECT_EQ(Advice.InnerGapsUs.Count, Case.Inner);
  EXPECT_EQ(Advice.SuggestedDelayMs, Case.SuggestedMs);
  EXPECT_EQ(Advice.SplitByDelay, Case.Split);
  EXPECT_EQ(Advice.MergedByDelay, Case.Merged);
}

INSTANTIATE_TEST_SUITE_P(Timings, AdviceTest, ::testing::ValuesIn(kAdviceCases), CaseName());

TEST(AdviceLengthTest, SuggestsRoomForTheLongestChunkAndOneMoreWhenCut) {
  TGatherStats Stats;
  EXPECT_EQ(Stats.Advise(30).SuggestedLengthKB, 0);
  Stats.Chunk(100, TGatherEnd::Quiet);
  Stats.Chunk(1500, TGatherEnd::Quiet);
  EXPECT_EQ(Stats.Advise(30).SuggestedLengthKB, 2);
  Stats.Chunk(2048, TGatherEnd::Length);
  const TGatherAdvice Advice = Stats.Advise(30);
  EXPECT_EQ(Advice.EndedByLength, 1u);
  EXPECT_EQ(Advice.SuggestedLengthKB, 3);
  EXPECT_EQ(MaxLengthAdvice(Advice, 2),
            "Gathered chunks: p50 1500 B, p99 2048 B, max 2048 B (3)\nSuggested Max. Length: 3 kB\n"
            "With 2 kB, 1 gathered chunks were ended by the length");
}

// Only the most recent samples count, so memory stays bounded.
TEST(AdviceLengthTest, KeepsTheLatestSamplesOnly) {
  TGatherStats Stats;
  for (size_t I = 0; I < TGatherStats::Capacity; ++I) Stats.Chunk(5000, TGatherEnd::Length);
  for (size_t I = 0; I < TGatherStats::Capacity; ++I) Stats.Chunk(10, TGatherEnd::Quiet);
  const TGatherAdvice Advice = Stats.Advise(30);
  EXPECT_EQ(Advice.ChunkLengths.Count, TGatherStats::Capacity);
  EXPECT_EQ(Advice.ChunkLengths.Max, 10);
  EXPECT_EQ(Advice.EndedByLength, 0u);
}

}  // namespace
