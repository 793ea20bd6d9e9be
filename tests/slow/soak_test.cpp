// A minute of hostile traffic: 500 clients connecting, sending and resetting at
// random while the device streams. Afterwards the program still serves a new
// client and its memory has stayed bounded.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <random>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace {

TEST_F(E2ETest, SoakOfFiveHundredRandomClients) {
  WriteSettings({{"TDMA", "0"}, {"Length", "1"}});
  StartProgram();
  const qint64 Pid = Program->Pid();

  std::mt19937 Random(42);
  std::vector<int> Clients;
  std::string Noise(4096, 'x');
  for (char& Byte : Noise) Byte = static_cast<char>(Random());
  char Sink[65536];
  long ResidentAtStart = ResidentKb(Pid);
  long ResidentPeak = ResidentAtStart;

  QElapsedTimer Clock;
  Clock.start();
  while (Clock.elapsed() < 60000) {
    for (int Step = 0; Step < 50; ++Step) {
      const unsigned Action = Random() % 10;
      if ((Action < 3 || Clients.empty()) && Clients.size() < 500) {
        Clients.push_back(ConnectNonBlocking(Port));
      } else if (Action < 6) {
        const int Fd = Clients[Random() % Clients.size()];
        (void)::send(Fd, Noise.data(), 1 + Random() % Noise.size(), MSG_NOSIGNAL);
      } else if (Action < 8) {
        const size_t Index = Random() % Clients.size();
        ResetAndClose(Clients[Index]);
        Clients.erase(Clients.begin() + static_cast<long>(Index));
      } else {
        (void)::recv(Clients[Random() % Clients.size()], Sink, sizeof Sink, MSG_DONTWAIT);
      }
    }
    // The device streams and swallows whatever reaches it.
    [[maybe_unused]] const ssize_t Written = ::write(Device->Master(), Noise.data(), Noise.size());
    while (::read(Device->Master(), Sink, sizeof Sink) > 0) {
    }
    QCoreApplication::processEvents();
    ResidentPeak = std::max(ResidentPeak, ResidentKb(Pid));
    ASSERT_TRUE(Program->Running());
  }
  for (int Fd : Clients) ResetAndClose(Fd);
  Clients.clear();
  ASSERT_TRUE(Program->Running());

  // Quiet again: a newcomer gets the device's bytes at once, and its own bytes
  // reach the device once the chunks queued before it have gone out (the
  // queue is bounded, so that takes a bounded time).
  while (::read(Device->Master(), Sink, sizeof Sink) > 0) {
  }
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());
  // The device repeats itself until the newcomer has been taken in.
  bool Heard = false;
  for (int Attempt = 0; Attempt < 100 && !Heard; ++Attempt) {
    ASSERT_TRUE(Device->WriteAll("still here"));
    Heard = WaitUntil(
        [&] {
          Client.ReadAvailable();
          return Client.Received().find("still here") != std::string::npos;
        },
        200);
  }
  EXPECT_TRUE(Heard);
  ASSERT_TRUE(Client.Send("after the storm"));
  std::string Seen;
  EXPECT_TRUE(WaitUntil(
      [&] {
        Seen += Device->ReadAvailable();
        const bool Found = Seen.find("after the storm") != std::string::npos;
        if (Seen.size() > 64) Seen.erase(0, Seen.size() - 64);
        return Found;
      },
      120000));

  // Every connection held at most its send bound; the program must not keep
  // the storm's memory after the clients have gone.
  const long ResidentAfter = ResidentKb(Pid);
  RecordProperty("ResidentStartKb", static_cast<int>(ResidentAtStart));
  RecordProperty("ResidentPeakKb", static_cast<int>(ResidentPeak));
  RecordProperty("ResidentAfterKb", static_cast<int>(ResidentAfter));
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer keeps freed memory in quarantine, so there resident
  // memory says nothing about the program's own use.)
  EXPECT_LT(ResidentPeak, 600 * 1024) << "peak resident memory in kB";
  EXPECT_LT(ResidentAfter, ResidentAtStart + 128 * 1024) << "resident memory in kB after the soak";
#endif
  StopProgram();
}

}  // namespace
