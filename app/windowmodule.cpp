// The window module's entry points: the application object with widgets,
// and the main window behind the program's interface.

#include "app/windowmodule.h"

#include <QApplication>

#include "app/buildtoken.h"
#include "app/mainwindow.h"

namespace quillan {

namespace {

QCoreApplication* MakeWidgetApplication(int& Argc, char** Argv) {
  auto* App = new QApplication(Argc, Argv);
  // The window may be hidden while the program runs; only closing it ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  return App;
}

const TWindowModule Module{MakeWidgetApplication, MakeMainWindow};

}  // namespace

std::unique_ptr<TWindowSide> MakeMainWindow(TBridge& Bridge, const std::string& Dir, const std::string& BaseName) {
  return std::make_unique<TMainWindow>(Bridge, Dir, BaseName);
}

extern "C" {
const char QuillanWindowBuild[] = QUILLAN_BUILD_TOKEN;
const TWindowModule* QuillanWindowModule() { return &Module; }
}

}  // namespace quillan
