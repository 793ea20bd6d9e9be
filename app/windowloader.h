#pragma once
// Finding and loading the window module (see windowmodule.h) when the
// program runs with a display. A service never calls this, so it never maps
// a widget or graphics library.

#include <string>
#include <vector>

namespace quillan {

struct TWindowModule;

// The folders the module is looked for in, in this order, each once and
// ending in "/": ExecutableDir (the folder of the executable's real path),
// then the module's folder of the installation the executable sits in
// (<prefix>/lib/quillan/ gives <prefix>/lib/<multiarch>/quillan/), then the
// folders an installation puts it in (the configured prefix's, and the
// package's), then the build tree's, for a copy of the executable that was
// made without it (the tests and benchmarks make such copies).
std::vector<std::string> WindowModuleFolders(const std::string& ExecutableDir);

// Loads the first module in Folders that is there, is safe to load and comes
// from this very build, and returns its entry points. nullptr when none
// does, with Why naming every path tried and why it was not taken (not
// there; owned by another user or writable by anyone; the loader's own
// words; from another build). Safe to load: the file and its folder belong
// to root or to this process's user, and neither is writable by others, so
// no other user can put code into the program. A module once loaded stays
// loaded for the life of the process.
const TWindowModule* LoadWindowModule(const std::vector<std::string>& Folders, std::string& Why);

}  // namespace quillan
