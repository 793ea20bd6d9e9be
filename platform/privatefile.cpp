/*
 * Writes new files that must never replace an existing one and reports an existing file's mode,
 * owner and group. WriteNewFile creates the file exclusively, writes it in a loop, syncs it and
 * deletes it again on any failure. FilePermissions stats the path and turns the ids into names
 * with reentrant lookups, falling back to "#<id>". UserIsMember asks the group database, not the
 * process's credentials.
 */
#include "platform/privatefile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan {

bool WriteNewFile(const std::string& Path, const std::string& Bytes, mode_t Mode, std::string& Why) {
  // O_EXCL with O_CREAT also fails on a symbolic link, so nothing is written
  // through one to wherever it points.
  const int Handle = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, Mode);
  if (Handle < 0) {
    // An existing name gets its own wording, since refusing it is intended rather than a system
    // failure.
    Why = errno == EEXIST ? Path + " exists already: not overwritten" : Path + ": " + std::strerror(errno);
    return false;
  }
  size_t Done = 0;
  int Error = 0;
  while (Done < Bytes.size()) {
    const ssize_t Count = ::write(Handle, Bytes.data() + Done, Bytes.size() - Done);
    if (Count < 0 && errno == EINTR) continue;
    if (Count <= 0) {
      // A write that returns 0 sets no errno, so it is reported as EIO instead of looping forever.
      Error = Count < 0 ? errno : EIO;
      break;
    }
    Done += static_cast<size_t>(Count);
  }
  if (Error == 0 && ::fsync(Handle) != 0) Error = errno;
  // Only the first error is kept: a close error counts only when writing and syncing succeeded.
  if (::close(Handle) != 0 && Error == 0) Error = errno;
  if (Error != 0) {
    ::unlink(Path.c_str());
    Why = Path + ": " + std::strerror(Error);
    return false;
  }
  return true;
}

bool FilePermissions(const std::string& Path, mode_t& Mode, std::string& Why) {
  TFileOwners Owners;
  return FilePermissions(Path, Mode, Owners, Why);
}

namespace {

bool InOwnGroups(gid_t Group) {
  if (Group == ::getegid()) return true;
  // getgroups(0, nullptr) gives the count; the set may shrink before the second call, so only the
  // first Got entries are searched.
  const int Count = ::getgroups(0, nullptr);
  if (Count <= 0) return false;
  std::vector<gid_t> Groups(static_cast<size_t>(Count));
  const int Got = ::getgroups(Count, Groups.data());
  return Got > 0 && std::find(Groups.begin(), Groups.begin() + Got, Group) != Groups.begin() + Got;
}

std::string GroupName(gid_t Group) {
  // With 16384 bytes too small (ERANGE) or no entry, the id is shown as a number, e.g. "#1001".
  std::vector<char> Room(16384);
  struct group Entry {};
  struct group* Found = nullptr;
  if (::getgrgid_r(Group, &Entry, Room.data(), Room.size(), &Found) == 0 && Found && Found->gr_name)
    return Found->gr_name;
  std::string Number = "#";
  Number += std::to_string(Group);
  return Number;
}

std::string UserName(uid_t User) {
  std::vector<char> Room(16384);
  struct passwd Entry {};
  struct passwd* Found = nullptr;
  if (::getpwuid_r(User, &Entry, Room.data(), Room.size(), &Found) == 0 && Found && Found->pw_name)
    return Found->pw_name;
  std::string Number = "#";
  Number += std::to_string(User);
  return Number;
}

}  // namespace

bool FilePermissions(const std::string& Path, mode_t& Mode, TFileOwners& Owners, std::string& Why) {
  struct stat Info {};
  if (::stat(Path.c_str(), &Info) != 0) {
    Why = Path + ": " + std::strerror(errno);
    return false;
  }
  // 07777 keeps the setuid, setgid and sticky bits with the permission bits and drops the file
  // type.
  Mode = Info.st_mode & 07777;
  Owners.User = UserName(Info.st_uid);
  Owners.Group = GroupName(Info.st_gid);
  Owners.OwnGroup = InOwnGroups(Info.st_gid);
  return true;
}

bool UserIsMember(const std::string& Group) {
  const struct group* Entry = ::getgrnam(Group.c_str());
  if (!Entry) return false;
  const gid_t Wanted = Entry->gr_gid;
  std::vector<char> Room(16384);
  struct passwd User {};
  struct passwd* Found = nullptr;
  if (::getpwuid_r(::getuid(), &User, Room.data(), Room.size(), &Found) != 0 || !Found) return false;
  if (Found->pw_gid == Wanted) return true;
  int Count = 64;
  std::vector<gid_t> Groups(static_cast<size_t>(Count));
  // When 64 entries are too few, getgrouplist returns -1 and sets Count to the size needed; one
  // retry uses that size.
  if (::getgrouplist(Found->pw_name, Found->pw_gid, Groups.data(), &Count) < 0) {
    Groups.resize(static_cast<size_t>(Count));
    if (::getgrouplist(Found->pw_name, Found->pw_gid, Groups.data(), &Count) < 0) return false;
  }
  return std::find(Groups.begin(), Groups.begin() + Count, Wanted) != Groups.begin() + Count;
}

bool NameTaken(const std::string& Path) {
  struct stat Info {};
  // lstat, so a dangling link counts; any error other than ENOENT, such as EACCES, also counts as
  // taken.
  return ::lstat(Path.c_str(), &Info) == 0 || errno != ENOENT;
}

}  // namespace quillan
