#include "bridge/advice.h"

#include <algorithm>

namespace quillan {

namespace {

// Gaps this much longer than the one below them start the quiet times.
constexpr double GroupRatio = 3.0;
// Gaps below this count as this long when the groups are told apart: a read
// split by the kernel is no pause of the device.
constexpr int64_t FloorUs = 1000;

std::string Ms(int64_t Micros) {
  if (Micros < 10000) {
    const int64_t Tenths = (Micros + 50) / 100;
    return std::to_string(Tenths / 10) + "." + std::to_string(Tenths % 10) + " ms";
  }
  return std::to_string((Micros + 500) / 1000) + " ms";
}

std::string Line(const char* Title, const TSpread& Spread, std::string (*Unit)(int64_t)) {
  return std::string(Title) + ": p50 " + Unit(Spread.P50) + ", p99 " + Unit(Spread.P99) + ", max " +
         Unit(Spread.Max) + " (" + std::to_string(Spread.Count) + ")";
}

std::string Bytes(int64_t Count) { return std::to_string(Count) + " B"; }

}  // namespace

TSpread SpreadOf(std::vector<int64_t> Samples) {
  TSpread Result;
  Result.Count = Samples.size();
  if (Samples.empty()) return Result;
  std::sort(Samples.begin(), Samples.end());
  auto At = [&](double Fraction) {
    const size_t Index = static_cast<size_t>(Fraction * double(Samples.size() - 1) + 0.5);
    return Samples[std::min(Index, Samples.size() - 1)];
  };
  Result.P50 = At(0.50);
  Result.P99 = At(0.99);
  Result.Max = Samples.back();
  Result.Min = Samples.front();
  return Result;
}

void TGatherStats::Reset() { *this = TGatherStats(); }

void TGatherStats::Keep(std::vector<int64_t>& Ring, size_t& Next, int64_t Value) {
  if (Ring.size() < Capacity) {
    Ring.push_back(Value);
    return;
  }
  Ring[Next] = Value;
  Next = (Next + 1) % Capacity;
}

void TGatherStats::Input(int64_t Micros) {
  if (LastInput >= 0 && Micros >= LastInput) Keep(Gaps, NextGap, Micros - LastInput);
  LastInput = Micros;
}

void TGatherStats::Chunk(size_t Length, TGatherEnd End) {
  const size_t Slot = Lengths.size() < Capacity ? Lengths.size() : NextLength;
  Keep(Lengths, NextLength, static_cast<int64_t>(Length));
  if (ByLength.size() < Capacity)
    ByLength.push_back(End == TGatherEnd::Length);
  else
    ByLength[Slot] = End == TGatherEnd::Length;
}

TGatherAdvice TGatherStats::Advise(int MinDelayMs) const {
  TGatherAdvice Advice;
  std::vector<int64_t> Sorted = Gaps;
  std::sort(Sorted.begin(), Sorted.end());
  // The widest step between neighbouring gaps separates the two groups; with
  // no step of GroupRatio or more, every gap counts as an inner one.
  size_t Split = Sorted.size();
  double Widest = GroupRatio;
  for (size_t I = 0; I + 1 < Sorted.size(); ++I) {
    const double Step = double(Sorted[I + 1]) / double(std::max(Sorted[I], FloorUs));
    if (Step >= Widest) {
      Widest = Step;
      Split = I + 1;
    }
  }
  const std::vector<int64_t> Inner(Sorted.begin(), Sorted.begin() + static_cast<ptrdiff_t>(Split));
  const std::vector<int64_t> Pauses(Sorted.begin() + static_cast<ptrdiff_t>(Split), Sorted.end());
  Advice.InnerGapsUs = SpreadOf(Inner);
  Advice.PausesUs = SpreadOf(Pauses);
  const int64_t DelayUs = int64_t(MinDelayMs) * 1000;
  for (int64_t Gap : Inner)
    if (Gap >= DelayUs) ++Advice.SplitByDelay;
  for (int64_t Pause : Pauses)
    if (Pause < DelayUs) ++Advice.MergedByDelay;

  if (!Inner.empty()) {
    // Twice the longest inner gap (at least 5 ms above it) leaves room for a
    // busier device, but stays below the middle of the gap to the quiet times.
    const int64_t Longest = Advice.InnerGapsUs.Max;
    int64_t Suggested = std::max(2 * Longest, Longest + 5000);
    if (!Pauses.empty()) Suggested = std::min(Suggested, (Longest + Advice.PausesUs.Min) / 2);
    Advice.SuggestedDelayMs = static_cast<int>(std::max<int64_t>(1, (Suggested + 999) / 1000));
  }

  Advice.ChunkLengths = SpreadOf(Lengths);
  Advice.EndedByLength = static_cast<size_t>(std::count(ByLength.begin(), ByLength.end(), true));
  if (Advice.ChunkLengths.Count > 0) {
    // Chunks cut by the length were longer than seen; allow one kilobyte more.
    const int64_t KB = (Advice.ChunkLengths.Max + 1023) / 1024 + (Advice.EndedByLength > 0 ? 1 : 0);
    Advice.SuggestedLengthKB = static_cast<int>(std::clamp<int64_t>(KB, 1, 99));
  }
  return Advice;
}

std::string MinDelayAdvice(const TGatherAdvice& Advice, int MinDelayMs) {
  if (Advice.InnerGapsUs.Count == 0) return "No serial input measured in this session yet.";
  // Appended piece by piece: a literal + a temporary string (operator+
  // inserting at the front) draws a false -Wrestrict from g++ 12 at -O3.
  std::string Text = Line("Gaps inside answers", Advice.InnerGapsUs, Ms);
  if (Advice.PausesUs.Count > 0) {
    Text += '\n';
    Text += Line("Quiet times between answers", Advice.PausesUs, Ms);
  }
  Text += "\nSuggested Min. Delay: ";
  Text += std::to_string(Advice.SuggestedDelayMs);
  Text += " ms\nWith ";
  Text += std::to_string(MinDelayMs);
  Text += " ms, about ";
  Text += std::to_string(Advice.SplitByDelay);
  Text += " gathered chunks were probably split";
  if (Advice.MergedByDelay > 0) {
    Text += " and ";
    Text += std::to_string(Advice.MergedByDelay);
    Text += " answers merged";
  }
  return Text;
}

std::string MaxLengthAdvice(const TGatherAdvice& Advice, int MaxLengthKB) {
  if (Advice.ChunkLengths.Count == 0) return "No chunk gathered in this session yet.";
  std::string Text = Line("Gathered chunks", Advice.ChunkLengths, Bytes);
  Text += "\nSuggested Max. Length: " + std::to_string(Advice.SuggestedLengthKB) + " kB";
  Text += "\nWith " + std::to_string(MaxLengthKB) + " kB, " + std::to_string(Advice.EndedByLength) +
          " gathered chunks were ended by the length";
  return Text;
}

}  // namespace quillan
