#include "platform/instancelock.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The lock is a Unix socket bound to a name in the abstract namespace
// ("\0quillan-<name>"). The name exists exactly as long as the socket: the
// kernel drops it when the process ends in any way, a crash or SIGKILL
// included, and no file is left behind. Binding is atomic, so of two processes
// only one gets the name. The descriptor is close-on-exec so that a program
// started from this one (a document viewer) does not keep the lock alive.

std::string InstanceLockName(const std::string& Dir) {
  unsigned long long Sum = 0;
  for (unsigned char C : Dir) Sum += C;
  // Appended rather than "c" + ..., which GCC 12 at -O3 warns about wrongly
  // (-Wrestrict).
  std::string Name = "c";
  Name += std::to_string(Sum);
  return Name;
}

TInstanceLock::TInstanceLock(const std::string& Name) {
  // Without a lock the process counts as the first instance.
  FTaken = true;
  const std::string Abstract = std::string(1, '\0') + "quillan-" + Name;
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  if (Abstract.size() > sizeof(Address.sun_path)) return;
  std::memcpy(Address.sun_path, Abstract.data(), Abstract.size());
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return;
  const socklen_t Length = socklen_t(offsetof(sockaddr_un, sun_path) + Abstract.size());
  if (bind(Fd, reinterpret_cast<const sockaddr*>(&Address), Length) == 0) {
    Handle = Fd;
    return;
  }
  const int Error = errno;
  close(Fd);
  if (Error == EADDRINUSE) FTaken = false;
}

TInstanceLock::~TInstanceLock() {
  if (Handle >= 0) close(Handle);
}
