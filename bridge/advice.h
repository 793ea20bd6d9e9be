#pragma once
// The device's timing as the session sees it, and advice on the gathering
// settings drawn from it. The gaps between serial reads fall into two groups:
// short gaps inside the device's answers and long quiet times between them.
// "Min. Delay" should lie between the two: at least the longest inner gap, so
// no answer is split, and below the shortest quiet time, so two answers are
// not merged. "Max. Length" should hold the longest answer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log/trace.h"

namespace quillan {

// Percentiles of a set of samples; Count 0 means no samples.
struct TSpread {
  size_t Count = 0;
  int64_t P50 = 0;
  int64_t P99 = 0;
  int64_t Max = 0;
  int64_t Min = 0;
};

TSpread SpreadOf(std::vector<int64_t> Samples);

struct TGatherAdvice {
  TSpread InnerGapsUs;   // gaps inside answers, microseconds
  TSpread PausesUs;      // quiet times between answers, microseconds
  TSpread ChunkLengths;  // gathered chunks, bytes
  size_t SplitByDelay = 0;   // inner gaps the current "Min. Delay" ended a chunk at
  size_t MergedByDelay = 0;  // quiet times too short for the current "Min. Delay"
  size_t EndedByLength = 0;  // chunks ended by "Max. Length"
  int SuggestedDelayMs = 0;  // 0: nothing measured yet
  int SuggestedLengthKB = 0;
};

class TGatherStats {
public:
  // The most recent samples kept of each kind.
  static constexpr size_t Capacity = 4096;

  void Reset();
  // Serial input was read at Micros (a steady clock).
  void Input(int64_t Micros);
  // A gathered chunk went to the clients.
  void Chunk(size_t Length, TGatherEnd End);
  // The figures and suggestions for the current settings.
  TGatherAdvice Advise(int MinDelayMs) const;

private:
  static void Keep(std::vector<int64_t>& Ring, size_t& Next, int64_t Value);
  std::vector<int64_t> Gaps;
  size_t NextGap = 0;
  std::vector<int64_t> Lengths;
  std::vector<bool> ByLength;
  size_t NextLength = 0;
  int64_t LastInput = -1;
};

// The tooltip texts: for "Min. Delay" (the timing) and "Max. Length" (the
// lengths), with the settings now in force.
std::string MinDelayAdvice(const TGatherAdvice& Advice, int MinDelayMs);
std::string MaxLengthAdvice(const TGatherAdvice& Advice, int MaxLengthKB);

}  // namespace quillan
