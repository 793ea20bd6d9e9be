#pragma once
// The traffic trace: the activity log written as a pcapng capture, so a
// packet viewer shows who sent what and when.
//
// Every connection appears as a TCP stream between the client's own address
// and port and the address and port it connected to (raw IP link type,
// LINKTYPE_RAW: IPv4 packets for IPv4 clients, IPv6 packets for IPv6 ones):
//   - bytes written to the serial port are a segment from their owner;
//   - a gathered chunk is a segment to each client it went to (one copy per
//     client, so each client's stream holds exactly what that client got),
//     with a comment naming all of them and why the gathering ended; all the
//     copies go to the file in one call, their payload taken from the chunk;
//   - a text record of the log is an empty segment carrying the record's
//     exact text as its comment, in the stream of the client it concerns, or
//     from 0.0.0.0:<listening port> to 0.0.0.0:0 when it concerns none;
//   - a connect record opens its stream (SYN, SYN-ACK), a disconnect record
//     closes it (FIN).
// Timestamps are in microseconds. Blocks are written whole, so a capture cut
// off by a crash is readable up to its last whole block. Each opening appends
// a new section (header and interface), so an existing capture is continued.
// Writes that fail lose their blocks and are reported on standard error as
// for the text log (platform/appendfile.h): once when they start failing, once
// when they work again or the capture is closed, with the count of bytes lost.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/appendfile.h"
#include "platform/endpoint.h"

namespace quillan {

// Why a gathering ended: the line was quiet for "Min. Delay" (or
// DelimiterWait), "Max. Length" had gathered, or the delimiter came.
enum class TGatherEnd { Quiet, Length, Delimiter };

// One connection as the trace shows it.
struct TTracePeer {
  int32_t Socket = 0;  // the number the client list shows in brackets
  TEndpoint Client;    // the client's own address and port
  TEndpoint Server;    // the address and port it connected to
};

// True when FileName asks for a trace: it ends in ".pcapng" (any case).
bool IsTraceFileName(const std::string& FileName);

// The address and port: "a.b.c.d:port", or "[ipv6]:port" for an IPv6 end.
std::string EndpointText(const TEndpoint& End);

class TTraceFile {
public:
  // Blocks are collected up to this size before they go to the file.
  static constexpr size_t BufferSize = 4096;
  // Payload bytes per segment, so that every IPv4 packet (and every IPv6
  // payload) stays under 64 kB.
  static constexpr size_t MaxSegment = 65000;

  TTraceFile() = default;
  ~TTraceFile();
  TTraceFile(const TTraceFile&) = delete;
  TTraceFile& operator=(const TTraceFile&) = delete;

  // Opens (or continues) the capture at Path and writes a new section;
  // ListenPort is the serial side's port for records without a client. False
  // on any failure, as for the text log.
  bool Open(const std::string& Path, uint16_t ListenPort);
  bool IsOpen() const { return File.IsOpen(); }
  // Writes out what is collected and closes.
  void Close();

  void Text(std::string_view Record, const TTracePeer* About);
  void Connected(std::string_view Record, const TTracePeer& Peer);
  void Disconnected(std::string_view Record, const TTracePeer& Peer);
  // Forgets a connection's stream without a record (its end was not logged).
  void Forget(const TTracePeer& Peer);
  void Transmitted(std::string_view Bytes, const TTracePeer& Owner);
  void Received(std::string_view Bytes, const std::vector<TTracePeer>& To, TGatherEnd End);
  // Whole blocks wait in the buffer for a Flush (or the buffer to fill).
  bool Pending() const { return !Buffer.empty(); }
  // Writes out what is collected; between the calls above every block is whole.
  void Flush();

private:
  struct TStream {
    uint32_t ClientSeq = 1;
    uint32_t ServerSeq = 1;
  };
  enum TFlag : uint8_t { Fin = 0x01, Syn = 0x02, Psh = 0x08, Ack = 0x10 };

  // A payload written from where the caller holds it, after the collected
  // bytes up to BufferEnd.
  struct TPiece {
    size_t BufferEnd;
    std::string_view Payload;
  };

  TStream& StreamOf(const TTracePeer& Peer);
  // Adds one block. A payload that does not fit in the buffer is only
  // referenced; each public call ends with Commit, which writes it out.
  void Segment(uint64_t Micros, const TEndpoint& From, const TEndpoint& To, uint8_t Flags, uint32_t Seq,
               uint32_t AckNo, std::string_view Payload, std::string_view Comment);
  // Writes out what was added when a payload is referenced or the buffer is
  // full; otherwise the blocks wait in the buffer.
  void Commit();

  TAppendFile File;
  // Whole small blocks, and the fronts and ends of blocks whose payload is
  // referenced by Pieces.
  std::string Buffer;
  std::vector<TPiece> Pieces;
  std::vector<std::string_view> Parts;  // reused for each write
  std::string Note;                     // reused for each comment
  uint16_t ListenPort = 0;
  struct TEndpointHash {
    size_t operator()(const TEndpoint& End) const;
  };
  std::unordered_map<TEndpoint, TStream, TEndpointHash> Streams;
};

}  // namespace quillan
