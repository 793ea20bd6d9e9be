/*
 * Helpers for the end-to-end fixture: /proc probes for a listening port and a process's resident
 * memory, raw loopback socket helpers, and E2ETest's setup steps. WriteSettings links the
 * pseudo-terminal and writes quillan.ini before StartProgram launches the program and waits for
 * its TCP port to listen; StopProgram then expects a clean exit.
 */
#include "tests/e2e/e2e_fixture.h"

#include <QTextStream>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool PortListening(uint16_t Port) {
  // A dual-stack listener is in the IPv6 table only.
  const QByteArray Local = QByteArray(":") + QByteArray::number(Port, 16).toUpper().rightJustified(4, '0');
  for (const QString& Name : {QStringLiteral("/proc/net/tcp"), QStringLiteral("/proc/net/tcp6")}) {
    QFile Table(Name);
    if (!Table.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& Line : Table.readAll().split('\n')) {
      const QList<QByteArray> Fields = Line.simplified().split(' ');
      // Field 1 is the local address:port and field 3 the socket state, where "0A" is the kernel's
      // listening state.
      if (Fields.size() > 3 && Fields[1].endsWith(Local) && Fields[3] == "0A") return true;
    }
  }
  return false;
}

long ResidentKb(qint64 Pid) {
  QFile Status(QStringLiteral("/proc/%1/status").arg(Pid));
  if (!Status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& Line : Status.readAll().split('\n'))
    if (Line.startsWith("VmRSS:")) return Line.simplified().split(' ').value(1).toLong();
  return -1;
}

int ConnectNonBlocking(uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(Fd, reinterpret_cast<sockaddr*>(&To), sizeof To);
  return Fd;
}

void ResetAndClose(int Fd) {
  // A linger of on with zero timeout makes close send a reset and drop unsent data instead of a
  // normal shutdown.
  const linger Abort{1, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  ::close(Fd);
}

bool WaitForOutput(TProgram& Program, std::string& Seen, const std::string& Part, int TimeoutMs) {
  return WaitUntil(
      [&] {
        // Seen keeps everything collected so far, so Part is found even when it arrives split
        // across several reads.
        Seen += Program.Output();
        return Seen.find(Part) != std::string::npos;
      },
      TimeoutMs);
}

void E2ETest::LinkDevice() {
  ::unlink(DeviceLink().c_str());
  ASSERT_EQ(::symlink(Device->SlavePath().c_str(), DeviceLink().c_str()), 0);
}

void E2ETest::WriteSettings(const std::map<std::string, std::string>& General) {
  ASSERT_TRUE(Device->Ok());
  LinkDevice();
  std::map<std::string, std::string> Keys = {
      {"Connect", "1"}, {"Port", std::to_string(Port)}, {"COMPort", "0"}, {"TDMA", "0"},
      {"Baudrate", "12"}, {"TXBuffer", "12"}, {"Delay", "10"}, {"Length", "1"}};
  // Given keys override the defaults, and std::map writes them out sorted by key.
  for (const auto& [Key, Value] : General) Keys[Key] = Value;
  std::string Text = "[General]\n";
  for (const auto& [Key, Value] : Keys) Text += Key + "=" + Value + "\n";
  Text += "[Ports]\nCOM1=" + DeviceLink() + "\n";
  WriteWholeFile(Temp.File("quillan.ini"), Text);
}

void E2ETest::StartProgram() {
  Program = std::make_unique<TProgram>(Temp.Path());
  ASSERT_TRUE(Program->Start());
  // Waiting also ends if the program exits, so a failed start reaches the next check with its
  // output instead of waiting out 15 s.
  ASSERT_TRUE(WaitUntil([&] { return PortListening(Port) || !Program->Running(); }, 15000));
  ASSERT_TRUE(Program->Running()) << Program->Output();
}

void E2ETest::StopProgram() {
  ASSERT_TRUE(Program->Terminate(15000));
  EXPECT_EQ(Program->ExitStatus(), QProcess::NormalExit);
  EXPECT_EQ(Program->ExitCode(), 0);
}
