/*
 * Finds the running program's path through the /proc/self/exe link, and splits a path into its
 * folder and its file name without the last extension.
 */
#include "platform/programpath.h"

#include <climits>
#include <unistd.h>

namespace quillan {

std::string ExecutablePath() {
  char Path[PATH_MAX];
  const ssize_t Length = ::readlink("/proc/self/exe", Path, sizeof Path);
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // (-1) gives an empty path.
  return Length > 0 ? std::string(Path, static_cast<size_t>(Length)) : std::string();
}

TProgramPath SplitProgramPath(const std::string& Path) {
  const size_t Slash = Path.find_last_of('/');
  TProgramPath Result;
  Result.Dir = Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
  const std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  // With no dot, find_last_of gives npos and substr keeps the whole name: "/opt/my.tool" gives
  // "/opt/" and "my", and "tool" stays "tool".
  Result.BaseName = Name.substr(0, Name.find_last_of('.'));
  return Result;
}

}  // namespace quillan
