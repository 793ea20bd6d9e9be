// Thirty seconds of a mixed, partly hostile crowd against the real program
// while the device streams and vanishes once: well-behaved clients stay and
// talk throughout; others send urgent data, half-close, reset in mid-send,
// never read, connect and vanish, or send only zero bytes. Afterwards the
// program holds no descriptor it did not hold at the start (besides the
// well-behaved clients'), its memory stayed within a stated bound, every
// connection's end was recorded, and every byte the program accepted either
// reached the device or was reported lost.

#include <QElapsedTimer>
#include <QRegularExpression>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace {

constexpr int CrowdMs = 30000;
constexpr int WellBehavedCount = 5;
constexpr int NeverReadersAtMost = 20;
// Stated bound: the crowd adds at most this much to the program's peak
// resident memory (20 clients that never read may each hold the 1 MiB send
// bound, plus the transmit queue's bound and the reads in flight).
constexpr long CrowdMemoryKb = 150 * 1024;

enum class TKind { WellBehaved, Urgent, HalfClose, ResetMidSend, NeverRead, Vanish, ZeroBytes };

struct TCrowdClient {
  TKind Kind;
  int Fd;
};

int Dial(uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To) != 0) {
    ::close(Fd);
    return -1;
  }
  ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
  return Fd;
}

// Sends what the socket takes now; returns the count taken.
size_t SendNow(int Fd, const std::string& Bytes, int Flags = 0) {
  const ssize_t Sent = ::send(Fd, Bytes.data(), Bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL | Flags);
  return Sent > 0 ? static_cast<size_t>(Sent) : 0;
}

// Reads and drops what waits; false once the other side has ended the connection.
bool Drain(int Fd) {
  char Sink[65536];
  for (;;) {
    const ssize_t Got = ::recv(Fd, Sink, sizeof Sink, MSG_DONTWAIT);
    if (Got > 0) continue;
    return Got < 0 && (errno == EAGAIN || errno == EINTR);
  }
}

// What process Pid's descriptors point at, one per line, for failure messages.
std::string DescriptorTargets(qint64 Pid) {
  std::string Text;
  const std::string Folder = "/proc/" + std::to_string(Pid) + "/fd/";
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    std::error_code Error;
    Text += Entry.path().filename().string() + " -> " + std::filesystem::read_symlink(Entry.path(), Error).string() + "\n";
  }
  return Text;
}

// The descriptors the program holds for files, devices and sockets. Wake-up
// eventfds are left out: Qt's worker threads come and go with theirs.
int HeldDescriptors(qint64 Pid) {
  int Count = 0;
  const std::string Folder = "/proc/" + std::to_string(Pid) + "/fd/";
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    std::error_code Error;
    if (std::filesystem::read_symlink(Entry.path(), Error).string() != "anon_inode:[eventfd]") ++Count;
  }
  return Count;
}

size_t CountOf(const std::string& Log, const std::string& What) {
  size_t Count = 0;
  for (size_t At = Log.find(What); At != std::string::npos; At = Log.find(What, At + 1)) ++Count;
  return Count;
}

size_t LostBytes(const std::string& Log) {
  size_t Sum = 0;
  const QRegularExpression Lost(QStringLiteral("(\\d+) byte\\(s\\) lost"));
  for (auto Match = Lost.globalMatch(QString::fromLatin1(Log)); Match.hasNext();)
    Sum += Match.next().captured(1).toULongLong();
  return Sum;
}

TEST_F(E2ETest, HostileCrowdLeavesNothingBehind) {
  const std::string LogPath = Temp.File("crowd.log");
  WriteSettings({{"TDMA", "0"}, {"File", LogPath}, {"LogER", "1"}, {"LogCC", "1"}});
  StartProgram();
  const qint64 Pid = Program->Pid();
  ASSERT_TRUE(WaitUntil([&] { return HeldDescriptors(Pid) > 0; }));
  SpinFor(300);  // lets start-up settle before the baseline is taken
  const int DescriptorsAtStart = HeldDescriptors(Pid);
  const std::string TargetsAtStart = DescriptorTargets(Pid);
  const long ResidentAtStart = ResidentKb(Pid);
  long ResidentPeak = ResidentAtStart;

  std::mt19937 Random(19);
  std::vector<TCrowdClient> Crowd;
  for (int I = 0; I < WellBehavedCount; ++I) {
    const int Fd = Dial(Port);
    ASSERT_GE(Fd, 0);
    Crowd.push_back({TKind::WellBehaved, Fd});
  }
  // Bytes sent by the well-behaved clients (they stay, so every one of them
  // must be accepted), by the others that end in order, and by those that
  // reset. A connection that ends while reading is paused may still take its
  // unread bytes with it (a client that has closed answers the device's bytes
  // with a reset), so only the stayers' bytes are sure to be accepted.
  size_t StayerBytes = 0, GoodBytes = 0, ResetBytes = 0, DeviceBytes = 0;
  size_t Spawned[7] = {};
  const std::string Stream(512, 's');
  const std::string ResetLoad(8192, 'r');
  char Sink[65536];
  auto ReadDevice = [&] {
    for (ssize_t Got; (Got = ::read(Device->Master(), Sink, sizeof Sink)) > 0;) DeviceBytes += static_cast<size_t>(Got);
  };

  QElapsedTimer Clock;
  Clock.start();
  bool Vanished = false;
  int Record = 0;
  while (Clock.elapsed() < CrowdMs) {
    // Just before the device vanishes the clients hold back, so that the
    // program has handed the old device everything and the test has read it:
    // bytes a vanishing device took and nobody read are beyond anyone's count.
    const bool Hush = !Vanished && Clock.elapsed() > 2500;
    // A newcomer of a random hostile kind.
    const auto Kind = static_cast<TKind>(1 + Random() % 6);
    const int NeverReaders = static_cast<int>(
        std::count_if(Crowd.begin(), Crowd.end(), [](const TCrowdClient& C) { return C.Kind == TKind::NeverRead; }));
    if (!Hush && (Kind != TKind::NeverRead || NeverReaders < NeverReadersAtMost)) {
      ++Spawned[static_cast<int>(Kind)];
      if (Kind == TKind::Vanish) {
        ResetAndClose(ConnectNonBlocking(Port));
      } else if (const int Fd = Dial(Port); Fd >= 0) {
        switch (Kind) {
          case TKind::Urgent: {
            const size_t Urgent = SendNow(Fd, "!", MSG_OOB);
            GoodBytes += Urgent + (Urgent ? SendNow(Fd, "urgent") : 0);
            ::close(Fd);
            break;
          }
          case TKind::HalfClose:
            GoodBytes += SendNow(Fd, "half");
            ::shutdown(Fd, SHUT_WR);
            Crowd.push_back({Kind, Fd});
            break;
          case TKind::ResetMidSend:
            ResetBytes += SendNow(Fd, ResetLoad);
            ResetAndClose(Fd);
            break;
          case TKind::ZeroBytes:
            GoodBytes += SendNow(Fd, std::string(6, '\0'));
            ::close(Fd);
            break;
          default:
            Crowd.push_back({Kind, Fd});
            break;
        }
      }
    }
    // The ones that stay.
    for (auto It = Crowd.begin(); It != Crowd.end();) {
      if (It->Kind == TKind::WellBehaved) {
        char Line[16];
        std::snprintf(Line, sizeof Line, "g%08d\r\n", Record++ % 100000000);
        if (!Hush) StayerBytes += SendNow(It->Fd, std::string(Line, 11));
        EXPECT_TRUE(Drain(It->Fd)) << "a well-behaved client was dropped";
      } else if (It->Kind == TKind::HalfClose && !Drain(It->Fd)) {
        ::close(It->Fd);
        It = Crowd.erase(It);
        continue;
      }
      ++It;
    }
    // The device streams, reads everything, and vanishes once (a new one
    // appears under the same name; the program finds it on its retry).
    [[maybe_unused]] const ssize_t Written = ::write(Device->Master(), Stream.data(), Stream.size());
    ReadDevice();
    if (!Vanished && Clock.elapsed() > 3000) {
      Vanished = true;
      Device->CloseMaster();
      Device = std::make_unique<TPtyPair>();
      ASSERT_NO_FATAL_FAILURE(LinkDevice());
    }
    ResidentPeak = std::max(ResidentPeak, ResidentKb(Pid));
    ASSERT_TRUE(Program->Running());
    QThread::msleep(2);
  }

  // The crowd leaves; the well-behaved clients stay connected.
  for (auto It = Crowd.begin(); It != Crowd.end();) {
    if (It->Kind == TKind::WellBehaved) {
      ++It;
      continue;
    }
    ::close(It->Fd);
    It = Crowd.erase(It);
  }
  // Done when the program holds its start-up descriptors plus the stayers'
  // and the device has taken everything queued for it.
  QElapsedTimer Quiet;
  Quiet.start();
  size_t LastDeviceBytes = DeviceBytes;
  const bool Settled = WaitUntil(
      [&] {
        for (auto& C : Crowd) Drain(C.Fd);
        ReadDevice();
        if (DeviceBytes != LastDeviceBytes) {
          LastDeviceBytes = DeviceBytes;
          Quiet.restart();
        }
        ResidentPeak = std::max(ResidentPeak, ResidentKb(Pid));
        return HeldDescriptors(Pid) == DescriptorsAtStart + WellBehavedCount && Quiet.elapsed() > 1000;
      },
      60000);
  const int DescriptorsAtEnd = HeldDescriptors(Pid);
  const std::string TargetsAtEnd = DescriptorTargets(Pid);
  // Still serving: a newcomer's bytes reach the device.
  TLoopbackPeer Newcomer(Port);
  ASSERT_TRUE(Newcomer.IsOpen());
  ASSERT_TRUE(Newcomer.Send("newcomer"));
  std::string Tail;
  EXPECT_TRUE(WaitUntil(
      [&] {
        Tail += Device->ReadAvailable();
        return Tail.find("newcomer") != std::string::npos;
      },
      10000));
  Newcomer.Close();
  EXPECT_TRUE(WaitUntil([&] { return HeldDescriptors(Pid) == DescriptorsAtStart + WellBehavedCount; }));
  const long ResidentAtEnd = ResidentKb(Pid);
  StopProgram();
  for (auto& C : Crowd) ::close(C.Fd);
  const std::string Log = ReadWholeFile(LogPath);

  const size_t Connects = CountOf(Log, "\r\nClient connected ");
  const size_t Disconnects = CountOf(Log, "\r\nClient disconnected ");
  const size_t SocketErrors = CountOf(Log, "\r\nSocket Error ");
  const size_t Lost = LostBytes(Log);
  RecordProperty("DescriptorsAtStart", DescriptorsAtStart);
  RecordProperty("DescriptorsAtEnd", DescriptorsAtEnd);
  RecordProperty("ResidentStartKb", static_cast<int>(ResidentAtStart));
  RecordProperty("ResidentPeakKb", static_cast<int>(ResidentPeak));
  RecordProperty("ResidentEndKb", static_cast<int>(ResidentAtEnd));
  RecordProperty("Connects", static_cast<int>(Connects));
  RecordProperty("Disconnects", static_cast<int>(Disconnects));
  RecordProperty("SocketErrors", static_cast<int>(SocketErrors));
  RecordProperty("StayerBytes", static_cast<int>(StayerBytes));
  RecordProperty("GoodBytes", static_cast<int>(GoodBytes));
  RecordProperty("ResetBytes", static_cast<int>(ResetBytes));
  RecordProperty("DeviceBytes", static_cast<int>(DeviceBytes));
  RecordProperty("LostBytes", static_cast<int>(Lost));
  std::printf("crowd: spawned urgent %zu half-close %zu reset %zu never-read %zu vanish %zu zero %zu\n",
              Spawned[1], Spawned[2], Spawned[3], Spawned[4], Spawned[5], Spawned[6]);
  std::printf("crowd: descriptors %d -> %d, resident kB %ld / peak %ld / end %ld\n", DescriptorsAtStart,
              DescriptorsAtEnd, ResidentAtStart, ResidentPeak, ResidentAtEnd);
  std::printf("crowd: records connected %zu disconnected %zu socket errors %zu\n", Connects, Disconnects,
              SocketErrors);
  std::printf("crowd: bytes stayers %zu other orderly %zu reset %zu; device %zu lost %zu\n", StayerBytes, GoodBytes,
              ResetBytes, DeviceBytes, Lost);

  EXPECT_TRUE(Settled);
  EXPECT_EQ(DescriptorsAtEnd, DescriptorsAtStart + WellBehavedCount) << TargetsAtStart << "--\n" << TargetsAtEnd;
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(ResidentPeak - ResidentAtStart, CrowdMemoryKb) << "peak resident memory growth in kB";
#endif
  // A connection ends either in order ("Client disconnected") or with an
  // error on it ("Socket Error ..."); the stayers' ended at exit, unrecorded.
  EXPECT_GT(Connects, 100u);
  EXPECT_EQ(Connects, Disconnects + SocketErrors + WellBehavedCount);
  // Every byte the program accepted reached the device or was reported lost:
  // that is every byte of the stayers and at most every byte of the others.
  EXPECT_GE(DeviceBytes + Lost, StayerBytes);
  EXPECT_LE(DeviceBytes + Lost, StayerBytes + GoodBytes + ResetBytes);
}

}  // namespace
