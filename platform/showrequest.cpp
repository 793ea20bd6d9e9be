#include "platform/showrequest.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/application.h"

namespace quillan {

namespace {

const char* const SocketName = "show";
// What the listener answers a call it took.
const char Answer[] = "shown\n";

std::string ErrnoText(int Code) { return std::strerror(Code); }

// The socket's address through the folder's descriptor: short whatever the
// folder's path.
sockaddr_un AddressIn(int Folder) {
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  const std::string Path = "/proc/self/fd/" + std::to_string(Folder) + "/" + SocketName;
  std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
  return Address;
}

// The user of the process at the other end of the connected Unix socket Fd;
// false when the system cannot tell.
bool PeerUser(int Fd, uid_t& User) {
  ucred Peer{};
  socklen_t Size = sizeof Peer;
  if (::getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &Size) != 0) return false;
  User = Peer.uid;
  return true;
}

}  // namespace

std::string ShowRequestFolder(const std::string& Dir) {
  if (Dir.empty() || Dir.back() == '/') return Dir + ".quillan.run";
  return Dir + "/.quillan.run";
}

int OpenShowRequestFolder(const std::string& Dir, bool Create, std::string& Why) {
  const std::string Path = ShowRequestFolder(Dir);
  if (Create && ::mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST) {
    // A folder this user cannot write has no lock either: no channel, and
    // nothing to say about it.
    if (errno != EACCES && errno != EPERM && errno != EROFS) Why = Path + ": " + ErrnoText(errno);
    return -1;
  }
  // Not followed when it is a link: someone who can write the program's
  // folder must not lead the socket into a folder of theirs.
  const int Folder = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Folder < 0) {
    Why = Path + ": " + (errno == ELOOP || errno == ENOTDIR ? std::string("not a folder") : ErrnoText(errno));
    return -1;
  }
  struct stat Info {};
  if (::fstat(Folder, &Info) != 0 || !S_ISDIR(Info.st_mode)) {
    Why = Path + ": not a folder";
  } else if (Info.st_uid != ::geteuid()) {
    Why = Path + ": owned by user " + std::to_string(Info.st_uid) + ", not by this user";
  } else if ((Info.st_mode & 077) != 0 && !(Create && ::fchmod(Folder, 0700) == 0)) {
    Why = Path + ": open to other users";
  } else {
    return Folder;
  }
  ::close(Folder);
  return -1;
}

TShowRequestListener::TShowRequestListener(const std::string& Dir, QObject* Parent) : QObject(Parent) {
  Folder = OpenShowRequestFolder(Dir, true, FProblem);
  if (Folder < 0) return;
  const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    FProblem = "socket: " + ErrnoText(errno);
    return;
  }
  // The instance lock is held, so a socket left there belongs to an
  // instance that has ended.
  ::unlinkat(Folder, SocketName, 0);
  const sockaddr_un Address = AddressIn(Folder);
  if (::bind(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0 || ::listen(Fd, 8) != 0) {
    FProblem = ShowRequestFolder(Dir) + "/" + SocketName + ": " + ErrnoText(errno);
    ::close(Fd);
    return;
  }
  Socket = Fd;
  Notifier = new QSocketNotifier(Socket, QSocketNotifier::Read, this);
  connect(Notifier, &QSocketNotifier::activated, this, [this] { Dispatch([this] { AcceptCalls(); }); });
}

TShowRequestListener::~TShowRequestListener() {
  delete Notifier;
  if (Socket >= 0) {
    ::unlinkat(Folder, SocketName, 0);
    ::close(Socket);
  }
  if (Folder >= 0) ::close(Folder);
}

// Every waiting call is answered and closed at once; the answer is a few
// bytes into a new connection's empty buffer, so nothing here waits.
void TShowRequestListener::AcceptCalls() {
  bool Requested = false;
  for (;;) {
    const int Call = ::accept4(Socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (Call < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    uid_t User = 0;
    if (PeerUser(Call, User) && User == ::geteuid()) {
      [[maybe_unused]] const ssize_t Sent = ::send(Call, Answer, sizeof Answer - 1, MSG_NOSIGNAL);
      Requested = true;
    }
    ::close(Call);
  }
  if (Requested && OnShowRequested) OnShowRequested();
}

bool RequestShow(const std::string& Dir, std::string& Why, int TimeoutMs) {
  const int Folder = OpenShowRequestFolder(Dir, false, Why);
  if (Folder < 0) return false;
  const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    Why = "socket: " + ErrnoText(errno);
    ::close(Folder);
    return false;
  }
  const sockaddr_un Address = AddressIn(Folder);
  bool Shown = false;
  uid_t User = 0;
  // A Unix socket connects at once or fails (no listener, a full backlog).
  if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) != 0) {
    Why = ShowRequestFolder(Dir) + "/" + SocketName + ": " + ErrnoText(errno);
  } else if (!PeerUser(Fd, User) || User != ::geteuid()) {
    Why = "the listener is another user's";
  } else {
    pollfd Ready{Fd, POLLIN, 0};
    char Got[sizeof Answer] = {};
    ssize_t Read = 0;
    if (::poll(&Ready, 1, TimeoutMs) == 1) Read = ::recv(Fd, Got, sizeof Got - 1, 0);
    Shown = Read == static_cast<ssize_t>(sizeof Answer - 1) && std::memcmp(Got, Answer, sizeof Answer - 1) == 0;
    if (!Shown) Why = "no answer from the running instance";
  }
  ::close(Fd);
  ::close(Folder);
  return Shown;
}

}  // namespace quillan
