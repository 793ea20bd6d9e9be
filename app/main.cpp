// Program start: single instance per folder, the application title, the main
// window and the event loop.

#include <QApplication>
#include <QFileInfo>

#include "app/Unit1.h"
#include "platform/application.h"
#include "platform/instancelock.h"

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  const std::string ExePath = QApplication::applicationFilePath().toStdString();
  const std::string Dir = ExePath.substr(0, ExePath.find_last_of('/') + 1);
  TInstanceLock Lock(InstanceLockName(Dir));
  if (!Lock.Taken()) return 0;

  TApplication::Instance().Title = "Orvanex Quillan";
  QApplication::setApplicationName(QStringLiteral("Orvanex Quillan"));
  QApplication::setQuitOnLastWindowClosed(false);
  TForm1 Form1(ExePath);
  Form1.FormCreate();
  return App.exec();
}
