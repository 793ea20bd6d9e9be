#include "log/trace.h"

#include <algorithm>
#include <chrono>
#include <cstring>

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
constexpr size_t IpTcpHeaders = 40;
// Past this many streams the table is rebuilt from scratch: connections
// removed by an error never report their end.
constexpr size_t MaxStreams = 65536;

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

uint64_t NowMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

uint64_t StreamKey(const TEndpoint& Client) { return uint64_t(Client.Address) << 16 | Client.Port; }

std::string PeerText(const TTracePeer& Peer) {
  return "[" + std::to_string(Peer.Socket) + "] " + EndpointText(Peer.Client);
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
  const uint32_t A = End.Address;
  return std::to_string(A >> 24) + "." + std::to_string(A >> 16 & 0xFF) + "." + std::to_string(A >> 8 & 0xFF) +
         "." + std::to_string(A & 0xFF) + ":" + std::to_string(End.Port);
}

TTraceFile::~TTraceFile() { Close(); }

bool TTraceFile::Open(const std::string& Path, uint16_t Port) {
  if (IsOpen() || !File.Open(Path)) return false;
  ListenPort = Port;
  Streams.clear();
  Buffer.clear();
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
  return Streams[StreamKey(Peer.Client)];
}

void TTraceFile::Text(std::string_view Record, const TTracePeer* About) {
  if (!IsOpen()) return;
  if (!About) {
    Segment(NowMicros(), {0, ListenPort}, {0, 0}, Ack, 0, 0, {}, Record);
    return;
  }
  TStream& Stream = StreamOf(*About);
  Segment(NowMicros(), About->Client, About->Server, Ack, Stream.ClientSeq, Stream.ServerSeq, {}, Record);
}

void TTraceFile::Connected(std::string_view Record, const TTracePeer& Peer) {
  if (!IsOpen()) return;
  TStream& Stream = StreamOf(Peer);
  Stream = TStream{};
  const uint64_t Now = NowMicros();
  // Sequence numbers start at 0; each SYN takes one.
  Segment(Now, Peer.Client, Peer.Server, Syn, 0, 0, {}, Record);
  Segment(Now, Peer.Server, Peer.Client, Syn | Ack, 0, 1, {}, {});
}

void TTraceFile::Disconnected(std::string_view Record, const TTracePeer& Peer) {
  if (!IsOpen()) return;
  TStream& Stream = StreamOf(Peer);
  Segment(NowMicros(), Peer.Client, Peer.Server, Fin | Ack, Stream.ClientSeq, Stream.ServerSeq, {}, Record);
  Forget(Peer);
}

void TTraceFile::Forget(const TTracePeer& Peer) { Streams.erase(StreamKey(Peer.Client)); }

void TTraceFile::Transmitted(std::string_view Bytes, const TTracePeer& Owner) {
  if (!IsOpen()) return;
  TStream& Stream = StreamOf(Owner);
  const std::string Comment = "TX from connection " + std::to_string(Owner.Socket);
  const uint64_t Now = NowMicros();
  do {
    const std::string_view Part = Bytes.substr(0, MaxSegment);
    Segment(Now, Owner.Client, Owner.Server, Psh | Ack, Stream.ClientSeq, Stream.ServerSeq, Part, Comment);
    Stream.ClientSeq += static_cast<uint32_t>(Part.size());
    Bytes.remove_prefix(Part.size());
  } while (!Bytes.empty());
}

void TTraceFile::Received(std::string_view Bytes, const std::vector<TTracePeer>& To, TGatherEnd End) {
  if (!IsOpen()) return;
  std::string Comment = "RX to ";
  if (To.empty()) Comment += "nobody";
  for (size_t I = 0; I < To.size(); ++I) Comment += (I ? ", " : "") + PeerText(To[I]);
  Comment += End == TGatherEnd::Length ? "; gathering ended by length" : "; gathering ended by quiet time";
  const uint64_t Now = NowMicros();
  if (To.empty()) {
    for (std::string_view Rest = Bytes; !Rest.empty(); Rest.remove_prefix(std::min(Rest.size(), MaxSegment)))
      Segment(Now, {0, ListenPort}, {0, 0}, Psh | Ack, 0, 0, Rest.substr(0, MaxSegment), Comment);
    return;
  }
  for (const TTracePeer& Peer : To) {
    TStream& Stream = StreamOf(Peer);
    std::string_view Rest = Bytes;
    do {
      const std::string_view Part = Rest.substr(0, MaxSegment);
      Segment(Now, Peer.Server, Peer.Client, Psh | Ack, Stream.ServerSeq, Stream.ClientSeq, Part, Comment);
      Stream.ServerSeq += static_cast<uint32_t>(Part.size());
      Rest.remove_prefix(Part.size());
    } while (!Rest.empty());
  }
}

void TTraceFile::Segment(uint64_t Micros, const TEndpoint& From, const TEndpoint& To, uint8_t Flags, uint32_t Seq,
                         uint32_t AckNo, std::string_view Payload, std::string_view Comment) {
  // An option's length is 16 bits; a longer comment (a chunk sent to
  // thousands of clients) is cut.
  Comment = Comment.substr(0, 65000);
  const size_t PacketLength = IpTcpHeaders + Payload.size();
  // The comment option and the end-of-options marker, when there is a comment.
  const size_t OptionSpace = Comment.empty() ? 0 : 4 + Comment.size() + Padding(Comment.size()) + 4;
  const uint32_t BlockLength = uint32_t(28 + PacketLength + Padding(PacketLength) + OptionSpace + 4);

  Head.clear();
  Put32(Head, EnhancedPacketType);
  Put32(Head, BlockLength);
  Put32(Head, 0);  // interface
  Put32(Head, uint32_t(Micros >> 32));
  Put32(Head, uint32_t(Micros));
  Put32(Head, uint32_t(PacketLength));
  Put32(Head, uint32_t(PacketLength));
  // IPv4 header: version 4, 20 bytes, don't fragment, TTL 64, TCP.
  const size_t Ip = Head.size();
  Head += '\x45';
  Head += '\0';
  PutBig16(Head, uint16_t(PacketLength));
  PutBig16(Head, 0);
  PutBig16(Head, 0x4000);
  Head += '\x40';
  Head += '\x06';
  PutBig16(Head, 0);
  PutBig32(Head, From.Address);
  PutBig32(Head, To.Address);
  const uint16_t Sum = IpChecksum(reinterpret_cast<const unsigned char*>(Head.data() + Ip), 20);
  Head[Ip + 10] = char(Sum >> 8);
  Head[Ip + 11] = char(Sum);
  // TCP header without options; the checksum is left 0 (readers do not
  // check it unless asked to).
  PutBig16(Head, From.Port);
  PutBig16(Head, To.Port);
  PutBig32(Head, Seq);
  PutBig32(Head, (Flags & Ack) ? AckNo : 0);
  Head += '\x50';
  Head += char(Flags);
  PutBig16(Head, 0xFFFF);
  PutBig32(Head, 0);

  // The rest of the block after the payload.
  std::string Tail(Padding(PacketLength), '\0');
  if (!Comment.empty()) {
    PutOption(Tail, OptionComment, Comment);
    EndOptions(Tail);
  }
  Put32(Tail, BlockLength);

  if (Buffer.size() + BlockLength <= BufferSize) {
    Buffer += Head;
    Buffer.append(Payload);
    Buffer += Tail;
    if (Buffer.size() >= BufferSize) Flush();
    return;
  }
  // A block that does not fit goes out with what was collected, in one call,
  // without copying its payload.
  File.Write({Buffer, Head, Payload, Tail});
  Buffer.clear();
}

void TTraceFile::Flush() {
  if (Buffer.empty()) return;
  File.Write(Buffer.data(), Buffer.size());
  Buffer.clear();
}
