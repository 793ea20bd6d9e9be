#pragma once
// The window module, quillan-window.so: what it gives the program once
// loaded. It holds the window's code and takes the bridge, log, net and
// platform code from the executable, which exports it, so each singleton
// (the application object, the journal's state) exists once. Both are built
// together: the module names the build it comes from, and the program takes
// no module of another build, whose objects would not match its own.

#include <memory>
#include <string>

#include "app/windowside.h"

class QCoreApplication;

namespace quillan {

// The file name of the module, and the names the program looks up in it.
inline constexpr const char* WindowModuleFileName = "quillan-window.so";
inline constexpr const char* WindowModuleBuildSymbol = "QuillanWindowBuild";
inline constexpr const char* WindowModuleEntrySymbol = "QuillanWindowModule";

struct TWindowModule {
  // The application object a window needs (a QApplication that runs on
  // when its last window closes, as the window hides to the tray), made
  // before any other Qt object. Argc must outlive it.
  QCoreApplication* (*MakeApplication)(int& Argc, char** Argv);
  // The window of a bridge, as TWindowFactory makes it.
  std::unique_ptr<TWindowSide> (*MakeWindow)(TBridge& Bridge, const std::string& Dir, const std::string& BaseName);
};

extern "C" {
// The build the module comes from (a text ending in a zero), checked before
// anything else in it is used.
extern const char QuillanWindowBuild[];
// The module's entry points.
const TWindowModule* QuillanWindowModule();
}

}  // namespace quillan
