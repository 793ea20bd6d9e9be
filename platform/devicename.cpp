#include "platform/devicename.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan {

namespace {

// As the kernel counts: a name that needs more links than this does not resolve.
constexpr int MaxLinks = 40;

std::string RealPath(const std::string& Path) {
  char* Real = ::realpath(Path.c_str(), nullptr);
  if (!Real) return {};
  std::string Result(Real);
  std::free(Real);
  return Result;
}

std::string Absolute(const std::string& Path) {
  if (Path.empty() || Path[0] == '/') return Path;
  char Here[PATH_MAX];
  if (!::getcwd(Here, sizeof Here)) return Path;
  return std::string(Here) + "/" + Path;
}

// Where the link at Link (which exists) points, as an absolute name; empty
// when it cannot be read.
std::string LinkTarget(const std::string& Link) {
  char Target[PATH_MAX];
  const ssize_t Length = ::readlink(Link.c_str(), Target, sizeof Target - 1);
  if (Length < 0) return {};
  const std::filesystem::path To(std::string(Target, static_cast<size_t>(Length)));
  if (To.is_absolute()) return To.lexically_normal().string();
  // Relative targets (udev writes "../../ttyUSB0") count from the link's own
  // folder, which exists because the link does.
  std::string Folder = std::filesystem::path(Link).parent_path().string();
  const std::string RealFolder = RealPath(Folder);
  if (!RealFolder.empty()) Folder = RealFolder;
  return (std::filesystem::path(Folder) / To).lexically_normal().string();
}

}  // namespace

std::vector<std::string> LinkChain(const std::string& Path) {
  std::vector<std::string> Chain{Absolute(Path)};
  for (int Hop = 0; Hop < MaxLinks; ++Hop) {
    struct stat Entry;
    if (::lstat(Chain.back().c_str(), &Entry) != 0 || !S_ISLNK(Entry.st_mode)) break;
    const std::string Next = LinkTarget(Chain.back());
    if (Next.empty()) break;
    Chain.push_back(Next);
  }
  return Chain;
}

TDeviceNames ResolveDevice(const std::string& Path) {
  TDeviceNames Names{Path, RealPath(Path)};
  if (Names.Node.empty()) {
    const std::vector<std::string> Chain = LinkChain(Path);
    if (Chain.size() > 1) Names.Node = Chain.back();
  }
  return Names;
}

std::string DescribeDevice(const TDeviceNames& Names) {
  if (Names.Node.empty() || Names.Node == Names.Configured) return Names.Configured;
  return Names.Configured + " -> " + Names.Node;
}

std::string DescribeDevice(const std::string& Path) { return DescribeDevice(ResolveDevice(Path)); }

bool DeviceReady(const std::string& Path) {
  const std::string Node = RealPath(Path);
  struct stat Entry;
  if (Node.empty() || ::stat(Node.c_str(), &Entry) != 0 || S_ISDIR(Entry.st_mode)) return false;
  return ::faccessat(AT_FDCWD, Node.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

}  // namespace quillan
