// Program start: single instance per folder, the application title, the main
// window and the event loop. The program takes no arguments; it names its
// files from its own path.

#include <QApplication>
#include <csignal>
#include <climits>
#include <unistd.h>

#include "app/Unit1.h"
#include "platform/application.h"
#include "platform/instancelock.h"
#include "platform/process.h"

namespace {

// The executable's full path as the system reports it.
std::string ExecutablePath() {
  char Path[PATH_MAX];
  const ssize_t Length = ::readlink("/proc/self/exe", Path, sizeof Path);
  return Length > 0 ? std::string(Path, static_cast<size_t>(Length)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  EnsureStdDescriptors();
  // Termination signals wait until their handlers are in place; one that
  // arrives during start-up is then handled once the event loop runs.
  sigset_t Termination;
  sigemptyset(&Termination);
  for (int Signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&Termination, Signal);
  sigprocmask(SIG_BLOCK, &Termination, nullptr);

  // A second instance ends before anything could print a word.
  const std::string ExePath = ExecutablePath();
  const std::string Dir = ExePath.substr(0, ExePath.find_last_of('/') + 1);
  TInstanceLock Lock(InstanceLockName(Dir));
  if (!Lock.Taken()) return 0;

  ChooseHeadlessPlatform();
  QApplication App(argc, argv);
  // SIGTERM, SIGINT and SIGHUP take the way "Exit" takes: stop, save, end with 0.
  TForm1* MainForm = nullptr;
  InstallTerminationHandlers([&] {
    if (MainForm) MainForm->BitBtn2Click();
    else QCoreApplication::quit();
  });
  sigprocmask(SIG_UNBLOCK, &Termination, nullptr);

  TApplication::Instance().Title = "Orvanex Quillan";
  QApplication::setApplicationName(QStringLiteral("Orvanex Quillan"));
  // The window may be hidden while the program runs; only closing it ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  TForm1 Form1(ExePath);
  MainForm = &Form1;
  // A failure that escapes the start-up steps is reported and start-up goes on.
  Dispatch([&] { Form1.FormCreate(); });
  const int Code = App.exec();
  RemoveTerminationHandlers();
  return Code;
}
