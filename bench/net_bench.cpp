// Socket component benchmark: how fast TTcpServer accepts loopback
// connections, how many bytes per second it echoes back to 1, 10 and 100
// loopback clients, and how fast it fans one stream out to as many. The server runs on the main thread's event loop as in the
// program; the clients run on one worker thread with poll(), so the figures
// include the cost of the loopback clients on this 2-core machine.
//
//   net_bench [seconds-per-echo-run]      (default 3)

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/tcpserver.h"

using namespace quillan;

namespace {

using Clock = std::chrono::steady_clock;

uint16_t FreePort() {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof Address;
  ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
  ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
  ::close(Fd);
  return ntohs(Address.sin_port);
}

int ConnectTo(uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(Port);
  if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    ::close(Fd);
    return -1;
  }
  return Fd;
}

// Runs the event loop until Worker has finished.
template <class F>
void RunWithWorker(F&& Worker) {
  QEventLoop Loop;
  std::thread Thread([&] {
    Worker();
    QMetaObject::invokeMethod(&Loop, "quit", Qt::QueuedConnection);
  });
  Loop.exec();
  Thread.join();
}

// Connections are opened one after another, at most Window of them not yet
// accepted, so the figure is the server's pace rather than the backlog of 5
// dropping handshakes; each is closed by the client right after connecting.
void AcceptRate(int Count) {
  TTcpServer Server;
  Server.SetPort(FreePort());
  std::atomic<int> Accepted{0};
  Server.OnClientConnected = [&](TTcpServer*, TTcpConnection*) { Accepted.fetch_add(1); };
  Server.SetListen(true);
  const auto Start = Clock::now();
  RunWithWorker([&] {
    constexpr int Window = 4;
    for (int I = 0; I < Count; ++I) {
      while (I - Accepted.load() >= Window) std::this_thread::yield();
      const int Fd = ConnectTo(Server.Port());
      if (Fd >= 0) ::close(Fd);
    }
    while (Accepted.load() < Count) std::this_thread::yield();
  });
  const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  std::printf("accept: %d connections in %.3f s = %.0f connections/s\n", Count, Seconds, Count / Seconds);
}

// Every client keeps up to Window bytes in flight and counts what comes back.
void EchoThroughput(int Clients, double Seconds) {
  TTcpServer Server;
  Server.SetPort(FreePort());
  Server.OnClientRead = [&](TTcpServer* Sender, TTcpConnection* Client, std::string& Stream) {
    Sender->SendBuffer(Client, Stream.data(), static_cast<int32_t>(Stream.size()));
  };
  std::atomic<int> Errors{0};
  Server.OnError = [&](TTcpSocket*, int32_t, int32_t, const std::string&) { Errors.fetch_add(1); };
  Server.SetListen(true);

  constexpr size_t Block = 16 * 1024;
  constexpr size_t Window = 64 * 1024;
  uint64_t Echoed = 0;
  double Elapsed = 0;
  int ErrorsDuringRun = 0;
  RunWithWorker([&] {
    std::vector<int> Fds;
    for (int I = 0; I < Clients; ++I) {
      int Fd = ConnectTo(Server.Port());
      if (Fd < 0) continue;
      const int On = 1;
      ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
      Fds.push_back(Fd);
    }
    std::vector<size_t> InFlight(Fds.size(), 0);
    std::vector<pollfd> Polls(Fds.size());
    std::vector<char> Out(Block, 'x'), In(256 * 1024);
    const auto Start = Clock::now();
    const auto End = Start + std::chrono::duration<double>(Seconds);
    while (Clock::now() < End) {
      for (size_t I = 0; I < Fds.size(); ++I)
        Polls[I] = {Fds[I], static_cast<short>(POLLIN | (InFlight[I] + Block <= Window ? POLLOUT : 0)), 0};
      if (::poll(Polls.data(), Polls.size(), 100) <= 0) continue;
      for (size_t I = 0; I < Fds.size(); ++I) {
        if (Polls[I].revents & POLLIN) {
          const ssize_t Got = ::recv(Fds[I], In.data(), In.size(), MSG_DONTWAIT);
          if (Got > 0) {
            InFlight[I] -= static_cast<size_t>(Got);
            Echoed += static_cast<uint64_t>(Got);
          }
        }
        if ((Polls[I].revents & POLLOUT) && InFlight[I] + Block <= Window) {
          const ssize_t Sent = ::send(Fds[I], Out.data(), Block, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (Sent > 0) InFlight[I] += static_cast<size_t>(Sent);
        }
      }
    }
    Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
    // Closing with echoes still unread resets the connections: not counted.
    ErrorsDuringRun = Errors.load();
    for (int Fd : Fds) ::close(Fd);
  });
  std::printf("echo: %3d client(s): %8.1f MiB/s echoed (%.0f MiB in %.2f s), %d error report(s)\n", Clients,
              Echoed / Elapsed / 1048576.0, Echoed / 1048576.0, Elapsed, ErrorsDuringRun);
}

// The bridge's direction: the server sends the same block to every connection,
// as fast as the slowest reader lets it (each connection's unsent bytes kept
// under a quarter of the bound), and the clients count what arrives.
void FanOut(int Clients, double Seconds) {
  TTcpServer Server;
  Server.SetPort(FreePort());
  Server.SetListen(true);
  std::vector<int> Fds;
  std::atomic<bool> Stop{false};
  std::atomic<uint64_t> Delivered{0};
  // Connecting from the worker: the server accepts only while its loop runs.
  std::thread Reader([&] {
    for (int I = 0; I < Clients; ++I) Fds.push_back(ConnectTo(Server.Port()));
    std::vector<pollfd> Polls;
    for (int Fd : Fds) Polls.push_back({Fd, POLLIN, 0});
    std::vector<char> In(256 * 1024);
    while (!Stop.load()) {
      if (::poll(Polls.data(), Polls.size(), 50) <= 0) continue;
      for (auto& Poll : Polls)
        if (Poll.revents & POLLIN) {
          const ssize_t Got = ::recv(Poll.fd, In.data(), In.size(), MSG_DONTWAIT);
          if (Got > 0) Delivered.fetch_add(static_cast<uint64_t>(Got));
        }
    }
  });
  while (Server.Clients->Count() < Clients) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  const std::string Block(16 * 1024, 'y');
  const auto Start = Clock::now();
  const auto End = Start + std::chrono::duration<double>(Seconds);
  while (Clock::now() < End) {
    for (int I = 0; I < Server.Clients->Count(); ++I) {
      TTcpConnection* Client = (*Server.Clients)[I];
      if (Client->UnsentBytes() < TTcpSocket::MaxSendBacklog / 4)
        Server.SendBuffer(Client, Block.data(), static_cast<int32_t>(Block.size()));
    }
    QCoreApplication::processEvents();
  }
  const double Elapsed = std::chrono::duration<double>(Clock::now() - Start).count();
  const uint64_t Total = Delivered.load();
  Stop = true;
  Reader.join();
  for (int Fd : Fds) ::close(Fd);
  std::printf("fan-out: %3d client(s): %8.1f MiB/s delivered in all, %7.1f MiB/s per client\n", Clients,
              Total / Elapsed / 1048576.0, Total / Elapsed / 1048576.0 / Clients);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication App(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double Seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  AcceptRate(5000);
  for (int Clients : {1, 10, 100}) EchoThroughput(Clients, Seconds);
  for (int Clients : {1, 10, 100}) FanOut(Clients, Seconds);
  return 0;
}
