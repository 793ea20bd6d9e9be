#pragma once
// The bridge's run-time state, shared by the handlers of TForm1. Everything is
// touched on the UI thread only, so nothing is locked.

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/advice.h"
#include "log/logfile.h"
#include "log/trace.h"

// Identifies one connection for as long as the process runs. The socket handle
// alone does not: Linux hands a closed handle's number to the very next
// connection. Socket 0 with Serial 0 means nobody.
struct TConnId {
  int32_t Socket = 0;
  uint64_t Serial = 0;
  bool operator==(const TConnId&) const = default;
  bool IsNobody() const { return Socket == 0 && Serial == 0; }
};

// One client chunk waiting for the serial port, with the connection it came from.
struct TTxChunk {
  std::string Bytes;
  TConnId Owner;
};

// Client chunks waiting for the serial port, oldest first; never an empty
// chunk. Bytes is kept equal to the chunks' total length by Push and Pop.
struct TTxQueue {
  std::deque<TTxChunk> Chunks;
  size_t Bytes = 0;
  bool Empty() const { return Chunks.empty(); }
  const TConnId& HeadOwner() const { return Chunks.front().Owner; }
  void Push(std::string Data, TConnId Owner) {
    Bytes += Data.size();
    Chunks.push_back({std::move(Data), Owner});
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

// What the client list's tooltip shows about one connection. Counters only;
// the text is built when the tooltip is asked for.
struct TClientFigures {
  uint16_t PeerPort = 0;          // the client's own port
  int64_t ConnectedAtMs = 0;      // wall clock, ms since the epoch
  int64_t BytesFrom = 0;          // chunk bytes the client sent
  int64_t BytesTo = 0;            // gathered serial bytes sent to the client
  int64_t RefusedBanList = 0;     // chunks dropped: address on the ban list
  int64_t RefusedStrictlyOne = 0; // chunks dropped: not the served client of "Strictly 1"
  int64_t Overflows = 0;          // chunks cut for want of room in the port's output
  int64_t OverflowBytes = 0;      // bytes lost by those cuts
  int64_t HolderSinceMs = 0;      // steady clock, when it last became the access holder
};

struct BridgeState {
  std::string RxBuffer;
  std::string AppDir;
  std::string AccessDeniedMsg;
  std::string AccessAllowedMsg;
  std::string AppBaseName;
  int32_t MaxLengthKB = 0;
  TConnId AccessHolder;
  int32_t TdmaSlot = 0;
  TConnId FirstClientSocket;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  int64_t ErrorCount = 0;
  bool LogOpen = false;
  bool PortOpen = false;
  bool TxIdle = false;
  bool NullDevice = false;
  TLogFile LogFile;
  // The log as a packet capture, when its name ends in ".pcapng" (then
  // LogFile stays closed); LogOpen covers both.
  TTraceFile Trace;
  // The trace's view of connections, by Serial, kept while they may still
  // own queued chunks.
  std::unordered_map<uint64_t, TTracePeer> TracePeers;
  // The chunk being sent: why its gathering ended and, while a trace is
  // open, the connections it went to.
  TGatherEnd RxEnd = TGatherEnd::Quiet;
  std::vector<TConnId> RxSentTo;
  // The device's timing, for the advice on "Min. Delay" and "Max. Length".
  TGatherStats Gathering;
  std::array<int32_t, 3> RxLengthHistory{0, 0, 0};
  TTxQueue TxQueue;
  // No connection is read while the transmit queue is over its bound.
  bool ReadersPaused = false;
  std::vector<std::string> VipList;
  std::vector<std::string> BanList;
  // Per-connection figures for the client list, by Serial: a socket handle
  // is reused by the very next connection, a Serial never.
  std::unordered_map<uint64_t, TClientFigures> ClientFigures;
};
