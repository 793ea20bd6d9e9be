#pragma once
// Where the program's files are: its folder and its name, from which the
// settings, list, help and lock names are all made.

#include <string>

namespace quillan {

struct TProgramPath {
  std::string Dir;       // the folder, with its trailing '/'; empty for a bare name
  std::string BaseName;  // the file name without its last extension
};

// The running executable's full path as the system reports it; empty when the
// system cannot tell.
std::string ExecutablePath();

// Splits Path at its last '/': the folder keeps the separator, and the file
// name loses its last extension ("my.tool" gives "my").
TProgramPath SplitProgramPath(const std::string& Path);

}  // namespace quillan
