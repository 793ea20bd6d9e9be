#pragma once
// Client chunks waiting for the serial port, oldest first, with the
// connection each came from; never an empty chunk. Bytes is kept equal to
// the chunks' total length by Push and Pop.

#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "bridge/clientstate.h"

namespace quillan {

struct TTxChunk {
  std::string Bytes;
  std::shared_ptr<TClientState> Owner;
};

struct TTxQueue {
  std::deque<TTxChunk> Chunks;
  size_t Bytes = 0;
  bool Empty() const { return Chunks.empty(); }
  const TClientState* HeadOwner() const { return Chunks.front().Owner.get(); }
  void Push(std::string Data, std::shared_ptr<TClientState> Owner) {
    Bytes += Data.size();
    Chunks.push_back({std::move(Data), std::move(Owner)});
  }
  TTxChunk Pop() {
    TTxChunk Head = std::move(Chunks.front());
    Chunks.pop_front();
    Bytes -= Head.Bytes.size();
    return Head;
  }
  void Clear() {
    Chunks.clear();
    Bytes = 0;
  }
};

// What the transmit queue may hold before the connections that send to it are
// no longer read: backpressure through TCP instead of unbounded memory. The
// chunk count matters as much as the bytes, because every change of holder
// waits for a tick; each connection adds at most one chunk past the bound.
inline constexpr size_t TxQueueLimit = 1024 * 1024;
inline constexpr size_t TxQueueChunkLimit = 256;

}  // namespace quillan
