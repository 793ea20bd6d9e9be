#pragma once
// Files whose permissions matter (a private key and its certificate): a new
// file written with the mode it must have, never over an existing one, and
// the mode of an existing file.

#include <string>
#include <sys/types.h>

namespace quillan {

// Creates Path with Mode (the umask only narrows it) and writes Bytes to it,
// flushed to the disk. Refuses, with Why in words, when anything already
// exists under that name (a symbolic link too, dangling or not); a file that
// could not be written whole is removed again.
bool WriteNewFile(const std::string& Path, const std::string& Bytes, mode_t Mode, std::string& Why);

// The permission bits of the file at Path (symbolic links followed); false
// with the system's reason in Why when it cannot be told.
bool FilePermissions(const std::string& Path, mode_t& Mode, std::string& Why);
// The same, with the file's owner and group by name ("#<id>" when the id has
// none), and whether the group is one of this process's own (effective or
// supplementary) groups.
struct TFileOwners {
  std::string User;
  std::string Group;
  bool OwnGroup = false;
};
bool FilePermissions(const std::string& Path, mode_t& Mode, TFileOwners& Owners, std::string& Why);

// Whether the group database makes this process's user a member of Group
// (which a process started before the user joined does not show yet).
bool UserIsMember(const std::string& Group);

// Whether anything goes by the name Path: a file, a folder, a symbolic link
// (dangling too). Unknown (a folder on the way cannot be searched) counts as taken.
bool NameTaken(const std::string& Path);

}  // namespace quillan
