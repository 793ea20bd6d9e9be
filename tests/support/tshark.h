#pragma once
// Reading a capture back with tshark, as an operator's packet viewer would.

#include <QProcess>
#include <QStringList>

#include <string>
#include <vector>

// One packet as tshark shows it.
struct TSharkPacket {
  std::string Source;       // "a.b.c.d:port", or "[ipv6]:port" for an IPv6 packet
  std::string Destination;  // "a.b.c.d:port", or "[ipv6]:port"
  std::string Payload;      // the TCP payload's bytes
  std::string Flags;        // tcp.flags, e.g. "0x0018"
  std::string Comment;
};

struct TSharkResult {
  bool Ran = false;  // tshark started and ended on its own
  int ExitCode = -1;
  std::string Errors;
  std::vector<TSharkPacket> Packets;
};

// Every packet of Path that passes Filter (a display filter; empty: all).
// Payloads are read raw: no protocol above TCP is guessed from the ports.
inline TSharkResult ReadCapture(const std::string& Path, const std::string& Filter = {}) {
  QStringList Arguments = {"-r", QString::fromStdString(Path), "-n", "-o", "tcp.analyze_sequence_numbers:FALSE",
                           "-o", "tcp.desegment_tcp_streams:FALSE", "-T", "fields", "-E", "separator=|",
                           "-e", "ip.src", "-e", "tcp.srcport", "-e", "ip.dst", "-e", "tcp.dstport",
                           "-e", "tcp.payload", "-e", "tcp.flags", "-e", "ipv6.src", "-e", "ipv6.dst",
                           "-e", "frame.comment"};
  if (!Filter.empty()) Arguments << "-Y" << QString::fromStdString(Filter);
  QProcess Shark;
  Shark.start(QStringLiteral("tshark"), Arguments);
  TSharkResult Result;
  if (!Shark.waitForStarted(10000)) {
    Result.Errors = "tshark could not be started (Debian package tshark; tools/test.sh installs it)";
    return Result;
  }
  Shark.closeWriteChannel();
  if (!Shark.waitForFinished(60000)) {
    Shark.kill();
    Shark.waitForFinished();
    Result.Errors = "tshark did not finish";
    return Result;
  }
  Result.Ran = Shark.exitStatus() == QProcess::NormalExit;
  Result.ExitCode = Shark.exitCode();
  Result.Errors = Shark.readAllStandardError().toStdString();
  for (const QByteArray& Line : Shark.readAllStandardOutput().split('\n')) {
    if (Line.isEmpty()) continue;
    const QList<QByteArray> Fields = Line.split('|');
    if (Fields.size() < 9) continue;
    TSharkPacket Packet;
    // An IPv6 packet has no ip.src; its address is bracketed as the program writes it.
    const bool V6 = Fields[0].isEmpty() && !Fields[6].isEmpty();
    Packet.Source = (V6 ? "[" + Fields[6] + "]:" + Fields[1] : Fields[0] + ":" + Fields[1]).toStdString();
    Packet.Destination = (V6 ? "[" + Fields[7] + "]:" + Fields[3] : Fields[2] + ":" + Fields[3]).toStdString();
    // tshark 4.0 prints bytes as hex pairs, with or without colons.
    Packet.Payload = QByteArray::fromHex(QByteArray(Fields[4]).replace(':', "")).toStdString();
    Packet.Flags = Fields[5].toStdString();
    // The comment may hold the separator; it is the last field.
    Packet.Comment = Fields.mid(8).join('|').toStdString();
    Result.Packets.push_back(std::move(Packet));
  }
  return Result;
}
