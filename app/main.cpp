// Program start: the command line, one instance per folder, the application
// title, the main window and the event loop. Without arguments the program
// names its files from its own path; --folder gives it another folder.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "platform/application.h"
#include "platform/commandline.h"
#include "platform/instancelock.h"
#include "platform/journal.h"
#include "platform/process.h"
#include "platform/programpath.h"
#include "platform/servicenotify.h"

namespace {

constexpr const char* Version = "1.4e";

QtMessageHandler QtHandler = nullptr;

// Qt asks every platform for a notification-area signal when a tray icon is
// created; the offscreen platform has none and Qt warns about it at each
// start. The warning says nothing about the program, so it is dropped; every
// other message goes on as Qt would write it.
void FilterQtMessages(QtMsgType Type, const QMessageLogContext& Context, const QString& Text) {
  if (Text.contains(QLatin1String("systemTrayWindowChanged"))) return;
  if (QtHandler) {
    QtHandler(Type, Context, Text);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(Type, Context, Text)));
  }
}

// "Server running, 3 clients, COM1 open": what a service manager shows.
std::string ServiceStatus(const TForm1& Form) {
  const int Clients = Form.Server->Clients ? Form.Server->Clients->Count() : 0;
  std::string Status = Form.Label7->text().toStdString() + ", " + std::to_string(Clients) +
                       (Clients == 1 ? " client, " : " clients, ") + Form.RadioGroup4->currentText().toStdString();
  return Status + (Form.Bridge.PortOpen ? " open" : " closed");
}

void Print(std::FILE* Stream, const std::string& Text) { std::fputs(Text.c_str(), Stream); }

}  // namespace

int main(int argc, char** argv) {
  EnsureStdDescriptors();
  // A write to a pipe or socket whose reader has gone (a log FIFO, standard
  // error) fails with EPIPE instead of ending the program unsaved.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string ExePath = ExecutablePath();
  const std::string FileName = ExePath.substr(ExePath.find_last_of('/') + 1);
  const TProgramPath Program = SplitProgramPath(ExePath);
  const std::string Name = Program.BaseName.empty() ? std::string("quillan") : Program.BaseName;

  // Only printing: no lock, no window.
  const TCommandLine Line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (Line.Action) {
    case TCommandLine::Help:
      Print(stdout, UsageText(Name));
      return 0;
    case TCommandLine::Version:
      Print(stdout, std::string("Quillan ") + Version + "\n");
      return 0;
    case TCommandLine::Refuse:
      Print(stderr, Name + ": " + Line.Error + "\n\n" + UsageText(Name));
      return 2;
    case TCommandLine::Run:
      break;
  }
  std::string Dir = Program.Dir;
  if (!Line.Folder.empty()) {
    std::string Why;
    if (!ResolveFolder(Line.Folder, Dir, Why)) {
      Print(stderr, Name + ": " + Why + "\n");
      return 2;
    }
  }

  // Termination signals wait until their handlers are in place; one that
  // arrives during start-up is then handled once the event loop runs. The
  // mask is the thread's own, so it is set before any thread is started.
  sigset_t Termination;
  sigemptyset(&Termination);
  for (int Signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&Termination, Signal);
  pthread_sigmask(SIG_BLOCK, &Termination, nullptr);

  // A second instance ends before anything could print a word.
  TInstanceLock Lock(InstanceLockName(Dir));
  if (!Lock.Taken()) return 0;

  ChooseHeadlessPlatform();
  QtHandler = qInstallMessageHandler(FilterQtMessages);
  // Qt's own options are not taken from the command line.
  int QtArgc = 1;
  QApplication App(QtArgc, argv);
  // Without a display the program runs as a service: its records also go to
  // standard error, for the journal.
  SetJournalLines(QGuiApplication::platformName() == QLatin1String("offscreen"));

  TServiceNotifier Notifier;
  // SIGTERM, SIGINT and SIGHUP take the way "Exit" takes: stop, save, end with 0.
  TForm1* MainForm = nullptr;
  InstallTerminationHandlers([&] {
    Notifier.Stopping();
    if (MainForm) MainForm->BitBtn2Click();
    else QCoreApplication::quit();
  });
  pthread_sigmask(SIG_UNBLOCK, &Termination, nullptr);

  TApplication::Instance().Title = "Orvanex Quillan";
  QApplication::setApplicationName(QStringLiteral("Orvanex Quillan"));
  // The window may be hidden while the program runs; only closing it ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  // The files are named from this path: the folder, then the program's name.
  TForm1 Form1(Dir + FileName);
  MainForm = &Form1;
  // A failure that escapes the start-up steps is reported and start-up goes on.
  Dispatch([&] { Form1.FormCreate(); });

  // Ready once the server listens, or at once when no session was asked for.
  Notifier.IsReady = [&] { return Form1.Server->Listen() || !Form1.BitBtn3->isEnabled(); };
  Notifier.StatusText = [&] { return ServiceStatus(Form1); };
  Form1.OnStateShown = [&] { Notifier.Check(); };
  QObject::connect(&App, &QCoreApplication::aboutToQuit, &Notifier, [&] { Notifier.Stopping(); });
  Notifier.Start();

  const int Code = App.exec();
  RemoveTerminationHandlers();
  return Code;
}
