#pragma once
// Read gathering towards a device that is behind. While the access holder is
// the only connection and the serial port's own writer still holds at least a
// full read of its bytes,
// anything read from that client now would only wait behind them. Its bytes
// are left to gather in the kernel meanwhile (a receive low-water mark), so
// that they come as a few full reads instead of one small read per TCP
// segment: each read costs a wake-up, and a small one moves little.
//
// Nothing reaches the device later for it: reading returns to byte by byte
// as soon as the writer's backlog falls below the mark, while a full read is
// still waiting to go out. And nothing is cut where it would not have been:
// the mark never exceeds the free space of the port's output, so the bytes
// that would overflow it are read, and cut, as soon as they have come.

#include <cstddef>

namespace quillan {

// The backlog at which the access holder's reads start to gather: one full
// read of a connection (TTcpServer's MaxReadChunk).
inline constexpr size_t ReadGatherMark = 64 * 1024;

// The receive low-water mark for the access holder's connection: 1 (read
// what comes at once) while the writer's Backlog is below Mark; otherwise the
// largest power of two that fits both Free (the port output's free space)
// and MaxRead, so that the mark changes seldom and never exceeds either.
constexpr size_t ReadLowWaterFor(size_t Backlog, size_t Free, size_t Mark, size_t MaxRead) {
  if (Mark == 0 || Backlog < Mark) return 1;
  const size_t Limit = Free < MaxRead ? Free : MaxRead;
  size_t Water = 1;
  while (Water <= Limit / 2) Water *= 2;
  return Water;
}

}  // namespace quillan
