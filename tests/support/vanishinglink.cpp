/*
 * Builds and tears down the two-namespace veth network with the ip tool, and runs code inside
 * either namespace. The constructor adds the server namespace, then the peer namespace, then the
 * veth pair, its addresses and link states, and stops at the first step that fails. Ip keeps the
 * words of only the first failure in Why. The Made flags record which namespaces exist, so the
 * destructor deletes just those, even when Ok stayed false. Inside moves the calling thread into a
 * namespace by file descriptor and back, and ConnectFromPeer uses it to create its socket in the
 * peer namespace.
 */
#include "tests/support/vanishinglink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

TVanishingLink::TVanishingLink() {
  // The process id tags every namespace and device name, so test processes running at the same
  // time use names of their own.
  const std::string Tag = std::to_string(::getpid());
  ServerSpace = "quillan-srv-" + Tag;
  PeerSpace = "quillan-peer-" + Tag;
  ServerEnd = "qsrv" + Tag;
  const std::string PeerEnd = "qpeer" + Tag;
  IpTool = QStandardPaths::findExecutable("ip");
  // Falls back to the usual system folders, which the search path may not include.
  if (IpTool.isEmpty()) IpTool = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
  if (IpTool.isEmpty()) {
    Why = "the ip tool is not installed";
    return;
  }
  // Each Made flag is set only after its add succeeded, so the destructor deletes no namespace
  // this object did not create.
  if (!Ip({"netns", "add", ServerSpace})) return;
  MadeServerSpace = true;
  if (!Ip({"netns", "add", PeerSpace})) return;
  MadePeerSpace = true;
  // The peer end is created straight inside the peer namespace; the && chain stops at the first
  // failing step, leaving Ok false and Why naming that step.
  Ok = Ip({"-n", ServerSpace, "link", "add", ServerEnd, "type", "veth", "peer", "name", PeerEnd, "netns", PeerSpace}) &&
       Ip({"-n", ServerSpace, "address", "add", std::string(ServerAddress) + "/30", "dev", ServerEnd}) &&
       Ip({"-n", PeerSpace, "address", "add", "169.254.77.2/30", "dev", PeerEnd}) &&
       Ip({"-n", ServerSpace, "link", "set", ServerEnd, "up"}) && Ip({"-n", PeerSpace, "link", "set", PeerEnd, "up"});
}

TVanishingLink::~TVanishingLink() {
  if (MadeServerSpace) Ip({"netns", "delete", ServerSpace});
  if (MadePeerSpace) Ip({"netns", "delete", PeerSpace});
}

bool TVanishingLink::Ip(const std::vector<std::string>& Arguments) {
  QStringList List;
  for (const auto& A : Arguments) List << QString::fromStdString(A);
  QProcess Tool;
  Tool.start(IpTool, List);
  // Success needs the tool to finish within 10 s, exit normally and return 0; a timeout or a crash
  // counts as failure.
  const bool Done = Tool.waitForFinished(10000) && Tool.exitStatus() == QProcess::NormalExit && Tool.exitCode() == 0;
  // Only the first failure's command line and trimmed standard error are kept, so Reason names the
  // step that broke the chain.
  if (!Done && Why.empty())
    Why = "ip " + List.join(' ').toStdString() + ": " + Tool.readAllStandardError().trimmed().toStdString();
  return Done;
}

bool TVanishingLink::Inside(const std::string& Space, const std::function<void()>& Body) {
  // The thread's own namespace is opened before leaving it, as the way back; thread-self because
  // setns moves only the calling thread.
  const int Home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int There = ::open(("/run/netns/" + Space).c_str(), O_RDONLY | O_CLOEXEC);
  // If either open or setns fails, Body does not run and there is nothing to undo.
  const bool Entered = Home >= 0 && There >= 0 && ::setns(There, CLONE_NEWNET) == 0;
  if (Entered) {
    Body();
    // Staying in the test's namespace would spoil every later test.
    if (::setns(Home, CLONE_NEWNET) != 0) std::abort();
  }
  if (Home >= 0) ::close(Home);
  if (There >= 0) ::close(There);
  return Entered;
}

int TVanishingLink::ConnectFromPeer(uint16_t Port) {
  int Fd = -1;
  // The socket takes the peer namespace at creation and keeps it after the thread returns home, so
  // connect goes out through the peer's veth end.
  if (!InPeerSpace([&] { Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }) || Fd < 0) return -1;
  const timeval Bound{5, 0};
  ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Bound, sizeof Bound);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  ::inet_pton(AF_INET, ServerAddress, &To.sin_addr);
  if (::connect(Fd, reinterpret_cast<const sockaddr*>(&To), sizeof To) != 0) {
    // errno is saved across close so the caller sees connect's error.
    const int Error = errno;
    ::close(Fd);
    errno = Error;
    return -1;
  }
  return Fd;
}
