#include "log/trace.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

namespace quillan {

namespace {

constexpr uint32_t SectionHeaderType = 0x0A0D0D0A;
constexpr uint32_t InterfaceType = 1;
constexpr uint32_t EnhancedPacketType = 6;
constexpr uint32_t ByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t LinkTypeRawIp = 101;
constexpr uint16_t OptionEnd = 0;
constexpr uint16_t OptionComment = 1;
constexpr uint16_t OptionUserApplication = 4;  // in the section header
constexpr uint16_t OptionInterfaceName = 2;
constexpr uint16_t OptionTimeResolution = 9;  // 6: microseconds
constexpr size_t Ip4TcpHeaders = 40;
constexpr size_t Ip6TcpHeaders = 60;
constexpr size_t TcpHeader = 20;
// Past this many streams the table is rebuilt from scratch: connections
// removed by an error never report their end.
constexpr size_t MaxStreams = 65536;
// Within one call, what is collected goes out once it holds this many bytes
// or referenced payloads, so that a long chunk sent to many clients does not
// collect all its copies' fronts and comments in memory first.
constexpr size_t MaxCollected = 1 << 20;
constexpr size_t MaxPieces = 500;

// pcapng is written in the machine's byte order (the section's magic tells
// readers which); packet headers are in network byte order.
void Put32(std::string& Out, uint32_t Value) { Out.append(reinterpret_cast<const char*>(&Value), 4); }
void Put16(std::string& Out, uint16_t Value) { Out.append(reinterpret_cast<const char*>(&Value), 2); }
void PutBig32(std::string& Out, uint32_t Value) {
  const char Bytes[4] = {char(Value >> 24), char(Value >> 16), char(Value >> 8), char(Value)};
  Out.append(Bytes, 4);
}
void PutBig16(std::string& Out, uint16_t Value) {
  const char Bytes[2] = {char(Value >> 8), char(Value)};
  Out.append(Bytes, 2);
}
size_t Padding(size_t Length) { return (4 - Length % 4) % 4; }
void Pad(std::string& Out, size_t Length) { Out.append(Padding(Length), '\0'); }

void PutOption(std::string& Out, uint16_t Code, std::string_view Value) {
  Put16(Out, Code);
  Put16(Out, static_cast<uint16_t>(Value.size()));
  Out.append(Value);
  Pad(Out, Value.size());
}

// The option ends the block's options; total length closes every block.
void EndOptions(std::string& Out) {
  Put16(Out, OptionEnd);
  Put16(Out, 0);
}

uint16_t IpChecksum(const unsigned char* Header, size_t Length) {
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < Length; I += 2) Sum += uint32_t(Header[I]) << 8 | Header[I + 1];
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<uint16_t>(~Sum);
}

// IPv4 header: version 4, 20 bytes, don't fragment, TTL 64, TCP, with its
// checksum.
void PutIp4Header(std::string& Out, const TEndpoint& From, const TEndpoint& To, size_t PacketLength) {
  const size_t Ip = Out.size();
  Out += '\x45';
  Out += '\0';
  PutBig16(Out, uint16_t(PacketLength));
  PutBig16(Out, 0);
  PutBig16(Out, 0x4000);
  Out += '\x40';
  Out += '\x06';
  PutBig16(Out, 0);
  PutBig32(Out, From.Address);
  PutBig32(Out, To.Address);
  const uint16_t Sum = IpChecksum(reinterpret_cast<const unsigned char*>(Out.data() + Ip), 20);
  Out[Ip + 10] = char(Sum >> 8);
  Out[Ip + 11] = char(Sum);
}

// An IPv6 address's 16 bytes; an IPv4 end (never paired with an IPv6 one by
// the bridge) as its mapped form ::ffff:a.b.c.d.
void PutIp6Address(std::string& Out, const TEndpoint& End) {
  if (End.V6) {
    Out.append(reinterpret_cast<const char*>(End.Address6.data()), End.Address6.size());
    return;
  }
  Out.append(10, '\0');
  Out.append(2, '\xFF');
  PutBig32(Out, End.Address);
}

// IPv6 header: version 6, no traffic class or flow label, the length of what
// follows it, next header TCP (6), hop limit 64. IPv6 has no header checksum.
void PutIp6Header(std::string& Out, const TEndpoint& From, const TEndpoint& To, size_t PayloadLength) {
  PutBig32(Out, 0x60000000);
  PutBig16(Out, uint16_t(PayloadLength));
  Out += '\x06';
  Out += '\x40';
  PutIp6Address(Out, From);
  PutIp6Address(Out, To);
}

uint64_t NowMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}


template <typename Number>
void AppendNumber(std::string& Out, Number Value) {
  char Digits[24];
  Out.append(Digits, std::to_chars(Digits, Digits + sizeof Digits, Value).ptr);
}

void AppendEndpoint(std::string& Out, const TEndpoint& End) {
  if (End.V6) {
    Out += HostAndPort(AddressText(End), End.Port);
    return;
  }
  const uint32_t A = End.Address;
  for (int Shift = 24; Shift >= 0; Shift -= 8) {
    AppendNumber(Out, A >> Shift & 0xFF);
    Out += Shift ? '.' : ':';
  }
  AppendNumber(Out, End.Port);
}

}  // namespace

bool IsTraceFileName(const std::string& FileName) {
  static constexpr std::string_view Suffix = ".pcapng";
  if (FileName.size() < Suffix.size()) return false;
  const std::string_view Tail = std::string_view(FileName).substr(FileName.size() - Suffix.size());
  return std::equal(Tail.begin(), Tail.end(), Suffix.begin(),
                    [](char A, char B) { return (A >= 'A' && A <= 'Z' ? char(A - 'A' + 'a') : A) == B; });
}

std::string EndpointText(const TEndpoint& End) {
  std::string Text;
  AppendEndpoint(Text, End);
  return Text;
}

TTraceFile::~TTraceFile() { Close(); }

bool TTraceFile::Open(const std::string& Path, uint16_t Port) {
  if (IsOpen() || !File.Open(Path)) return false;
  ListenPort = Port;
  Streams.clear();
  Buffer.clear();
  Pieces.clear();
  Buffer.reserve(BufferSize * 2);

  std::string Options;
  PutOption(Options, OptionUserApplication, "Quillan");
  EndOptions(Options);
  const uint32_t SectionLength = 28 + uint32_t(Options.size());
  Put32(Buffer, SectionHeaderType);
  Put32(Buffer, SectionLength);
  Put32(Buffer, ByteOrderMagic);
  Put16(Buffer, 1);  // version 1.0
  Put16(Buffer, 0);
  Put32(Buffer, 0xFFFFFFFF);  // section length unknown
  Put32(Buffer, 0xFFFFFFFF);
  Buffer += Options;
  Put32(Buffer, SectionLength);

  Options.clear();
  PutOption(Options, OptionInterfaceName, "quillan");
  PutOption(Options, OptionTimeResolution, std::string_view("\x06", 1));
  EndOptions(Options);
  const uint32_t InterfaceLength = 20 + uint32_t(Options.size());
  Put32(Buffer, InterfaceType);
  Put32(Buffer, InterfaceLength);
  Put16(Buffer, LinkTypeRawIp);
  Put16(Buffer, 0);
  Put32(Buffer, 0);  // no snapshot limit
  Buffer += Options;
  Put32(Buffer, InterfaceLength);
  // The section starts the file's next part at once: a capture that is
  // opened but then cut off is still a valid, empty capture.
  Flush();
  return true;
}

void TTraceFile::Close() {
  if (!IsOpen()) return;
  Flush();
  File.Close();
  Streams.clear();
}

TTraceFile::TStream& TTraceFile::StreamOf(const TTracePeer& Peer) {
  if (Streams.size() >= MaxStreams) Streams.clear();
  return Streams[Peer.Client];
}

void TTraceFile::Text(std::string_view Record, const TTracePeer* About) {
  if (!IsOpen()) return;
  if (!About) {
    Segment(NowMicros(), {0, ListenPort}, {0, 0}, Ack, 0, 0, {}, Record);
  } else {
    TStream& Stream = StreamOf(*About);
    Segment(NowMicros(), About->Client, About->Server, Ack, Stream.ClientSeq, Stream.ServerSeq, {}, Record);
  }
  Commit();
}

void TTraceFile::Connected(std::string_view Record, const TTracePeer& Peer) {
  if (!IsOpen()) return;
  TStream& Stream = StreamOf(Peer);
  Stream = TStream{};
  const uint64_t Now = NowMicros();
  // Sequence numbers start at 0; each SYN takes one.
  Segment(Now, Peer.Client, Peer.Server, Syn, 0, 0, {}, Record);
  Segment(Now, Peer.Server, Peer.Client, Syn | Ack, 0, 1, {}, {});
  Commit();
}

void TTraceFile::Disconnected(std::string_view Record, const TTracePeer& Peer) {
  if (!IsOpen()) return;
  TStream& Stream = StreamOf(Peer);
  Segment(NowMicros(), Peer.Client, Peer.Server, Fin | Ack, Stream.ClientSeq, Stream.ServerSeq, {}, Record);
  Forget(Peer);
  Commit();
}

void TTraceFile::Forget(const TTracePeer& Peer) { Streams.erase(Peer.Client); }

void TTraceFile::Transmitted(std::string_view Bytes, const TTracePeer& Owner) {
  if (!IsOpen()) return;
  TStream& Stream = StreamOf(Owner);
  Note.assign("TX from connection ");
  AppendNumber(Note, Owner.Socket);
  const uint64_t Now = NowMicros();
  do {
    const std::string_view Part = Bytes.substr(0, MaxSegment);
    Segment(Now, Owner.Client, Owner.Server, Psh | Ack, Stream.ClientSeq, Stream.ServerSeq, Part, Note);
    Stream.ClientSeq += static_cast<uint32_t>(Part.size());
    Bytes.remove_prefix(Part.size());
  } while (!Bytes.empty());
  Commit();
}

void TTraceFile::Received(std::string_view Bytes, const std::vector<TTracePeer>& To, TGatherEnd End) {
  if (!IsOpen()) return;
  Note.assign("RX to ");
  if (To.empty()) Note += "nobody";
  for (size_t I = 0; I < To.size(); ++I) {
    if (I) Note += ", ";
    Note += '[';
    AppendNumber(Note, To[I].Socket);
    Note += "] ";
    AppendEndpoint(Note, To[I].Client);
  }
  Note += End == TGatherEnd::Length      ? "; gathering ended by length"
          : End == TGatherEnd::Delimiter ? "; gathering ended by the delimiter"
                                         : "; gathering ended by quiet time";
  const uint64_t Now = NowMicros();
  if (To.empty()) {
    for (std::string_view Rest = Bytes; !Rest.empty(); Rest.remove_prefix(std::min(Rest.size(), MaxSegment)))
      Segment(Now, {0, ListenPort}, {0, 0}, Psh | Ack, 0, 0, Rest.substr(0, MaxSegment), Note);
  }
  for (const TTracePeer& Peer : To) {
    TStream& Stream = StreamOf(Peer);
    std::string_view Rest = Bytes;
    do {
      const std::string_view Part = Rest.substr(0, MaxSegment);
      Segment(Now, Peer.Server, Peer.Client, Psh | Ack, Stream.ServerSeq, Stream.ClientSeq, Part, Note);
      Stream.ServerSeq += static_cast<uint32_t>(Part.size());
      Rest.remove_prefix(Part.size());
    } while (!Rest.empty());
  }
  Commit();
}

void TTraceFile::Segment(uint64_t Micros, const TEndpoint& From, const TEndpoint& To, uint8_t Flags, uint32_t Seq,
                         uint32_t AckNo, std::string_view Payload, std::string_view Comment) {
  // An option's length is 16 bits; a longer comment (a chunk sent to
  // thousands of clients) is cut.
  Comment = Comment.substr(0, 65000);
  // LINKTYPE_RAW carries both families; the version nibble tells them apart.
  const bool V6 = From.V6 || To.V6;
  const size_t PacketLength = (V6 ? Ip6TcpHeaders : Ip4TcpHeaders) + Payload.size();
  // The comment option and the end-of-options marker, when there is a comment.
  const size_t OptionSpace = Comment.empty() ? 0 : 4 + Comment.size() + Padding(Comment.size()) + 4;
  const uint32_t BlockLength = uint32_t(28 + PacketLength + Padding(PacketLength) + OptionSpace + 4);
  const bool Fits = Buffer.size() + BlockLength <= BufferSize;

  Put32(Buffer, EnhancedPacketType);
  Put32(Buffer, BlockLength);
  Put32(Buffer, 0);  // interface
  Put32(Buffer, uint32_t(Micros >> 32));
  Put32(Buffer, uint32_t(Micros));
  Put32(Buffer, uint32_t(PacketLength));
  Put32(Buffer, uint32_t(PacketLength));
  if (V6)
    PutIp6Header(Buffer, From, To, TcpHeader + Payload.size());
  else
    PutIp4Header(Buffer, From, To, PacketLength);
  // TCP header without options; the checksum is left 0 (readers do not
  // check it unless asked to).
  PutBig16(Buffer, From.Port);
  PutBig16(Buffer, To.Port);
  PutBig32(Buffer, Seq);
  PutBig32(Buffer, (Flags & Ack) ? AckNo : 0);
  Buffer += '\x50';
  Buffer += char(Flags);
  PutBig16(Buffer, 0xFFFF);
  PutBig32(Buffer, 0);

  // A payload that fits in what is left of the buffer is copied; a longer
  // one is written later from where it lies.
  if (Fits)
    Buffer.append(Payload);
  else if (!Payload.empty())
    Pieces.push_back({Buffer.size(), Payload});
  // The rest of the block after the payload.
  Pad(Buffer, PacketLength);
  if (!Comment.empty()) {
    PutOption(Buffer, OptionComment, Comment);
    EndOptions(Buffer);
  }
  Put32(Buffer, BlockLength);
  if (Buffer.size() >= MaxCollected || Pieces.size() >= MaxPieces) Flush();
}

void TTraceFile::Commit() {
  if (!Pieces.empty() || Buffer.size() >= BufferSize) Flush();
}

// Every block is whole when this runs: the collected bytes and the
// referenced payloads go out in one call, in their order.
void TTraceFile::Flush() {
  if (Buffer.empty()) return;
  if (Pieces.empty()) {
    File.Write(Buffer.data(), Buffer.size());
  } else {
    Parts.clear();
    size_t From = 0;
    for (const TPiece& Piece : Pieces) {
      Parts.emplace_back(Buffer.data() + From, Piece.BufferEnd - From);
      Parts.push_back(Piece.Payload);
      From = Piece.BufferEnd;
    }
    Parts.emplace_back(Buffer.data() + From, Buffer.size() - From);
    File.Write(Parts);
    Pieces.clear();
  }
  Buffer.clear();
}

size_t TTraceFile::TEndpointHash::operator()(const TEndpoint& End) const {
  uint64_t Hash = uint64_t(End.Address) << 16 | End.Port;
  if (End.V6) {
    // FNV-1a over the address's bytes, then the port.
    Hash = 14695981039346656037ull;
    for (const uint8_t Byte : End.Address6) Hash = (Hash ^ Byte) * 1099511628211ull;
    Hash = (Hash ^ End.Port) * 1099511628211ull;
  }
  return std::hash<uint64_t>{}(Hash);
}

}  // namespace quillan
