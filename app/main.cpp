// Program start: single instance per folder, the application title, the main
// window and the event loop. The program takes no arguments; it names its
// files from its own path.

#include <QApplication>

#include "app/Unit1.h"
#include "platform/application.h"
#include "platform/instancelock.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  EnsureStdDescriptors();
  ChooseHeadlessPlatform();
  QApplication App(argc, argv);
  // SIGTERM, SIGINT and SIGHUP take the way "Exit" takes: stop, save, end
  // with 0. Installed first, so that a signal that arrives while the window is
  // still being set up is handled once the event loop runs.
  TForm1* MainForm = nullptr;
  InstallTerminationHandlers([&] {
    if (MainForm) MainForm->BitBtn2Click();
    else QCoreApplication::quit();
  });

  const std::string ExePath = QApplication::applicationFilePath().toStdString();
  const std::string Dir = ExePath.substr(0, ExePath.find_last_of('/') + 1);
  TInstanceLock Lock(InstanceLockName(Dir));
  if (!Lock.Taken()) return 0;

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
