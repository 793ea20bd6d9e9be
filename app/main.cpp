// Program start: the command line, one instance per folder, the application
// title, the main window (from its module, with a display) and the event
// loop. Without arguments the program names its files from its own path;
// --folder gives it another folder.

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <vector>

#include "app/quillan.h"
#include "app/version.h"
#include "app/windowloader.h"
#include "app/windowmodule.h"
#include "bridge/bridge.h"
#include "net/selfsignedcertificate.h"
#include "platform/application.h"
#include "platform/commandline.h"
#include "platform/instancelock.h"
#include "platform/journal.h"
#include "platform/process.h"
#include "platform/programpath.h"
#include "platform/servicenotify.h"
#include "platform/showrequest.h"

namespace quillan {

namespace {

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

void Print(std::FILE* Stream, const std::string& Text) { std::fputs(Text.c_str(), Stream); }

// --make-cert: a self-signed certificate and its key, named from the program
// as its settings file is, in Dir. 0 when both were written, 1 otherwise.
int MakeCertificate(const std::string& Dir, const std::string& Name) {
  TSelfSignedRequest Request;
  Request.CertificatePath = Dir + Name + ".crt";
  Request.KeyPath = Dir + Name + ".key";
  Request.HostName = LocalHostName();
  std::string Fingerprint, Why;
  if (!MakeSelfSignedCertificate(Request, Fingerprint, Why)) {
    Print(stderr, Name + ": " + Why + "\n");
    return 1;
  }
  Print(stdout, "Wrote " + Request.CertificatePath + " (subject CN=" + Request.HostName + ", valid " +
                    std::to_string(Request.ValidDays) + " days)\nand its key " + Request.KeyPath +
                    " (mode 0600).\nSHA-256 fingerprint: " + Fingerprint + "\n" +
                    // What makes them serve: the port, in the settings the program reads.
                    "Next: add TLSPort=<port> (for example TLSPort=2324) under [General] in " + Dir + Name +
                    ".ini while " + Name + " is not running, then start it; TLSCert and TLSKey name these two "
                    "files by default. Clients check the fingerprint above.\n");
  return 0;
}

}  // namespace

}  // namespace quillan

using namespace quillan;

int main(int argc, char** argv) {
  EnsureStdDescriptors();
  // A write to a pipe or socket whose reader has gone (a log FIFO, standard
  // error) fails with EPIPE instead of ending the program unsaved.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string ExePath = ExecutablePath();
  const std::string FileName = ExePath.substr(ExePath.find_last_of('/') + 1);
  const TProgramPath Own = SplitProgramPath(ExePath);
  const std::string Name = Own.BaseName.empty() ? std::string("quillan") : Own.BaseName;

  // Only printing: no lock, no window.
  const TCommandLine Line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (Line.Action) {
    case TCommandLine::Help:
      Print(stdout, UsageText(Name));
      return 0;
    case TCommandLine::Version:
      Print(stdout, std::string("Quillan ") + QUILLAN_VERSION + "\n");
      return 0;
    case TCommandLine::Refuse:
      Print(stderr, Name + ": " + Line.Error + "\n\n" + UsageText(Name));
      return 2;
    case TCommandLine::Run:
    case TCommandLine::MakeCertificate:
      break;
  }
  std::string Dir = Own.Dir;
  if (!Line.Folder.empty()) {
    std::string Why;
    if (!ResolveFolder(Line.Folder, Dir, Why)) {
      Print(stderr, Name + ": " + Why + "\n");
      return 2;
    }
  }
  if (Line.Action == TCommandLine::MakeCertificate) return MakeCertificate(Dir, Name);

  // Termination and reload signals wait until their handlers are in place;
  // one that arrives during start-up is then handled once the event loop
  // runs. The mask is the thread's own, so it is set before any thread is
  // started.
  sigset_t Termination;
  sigemptyset(&Termination);
  for (int Signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&Termination, Signal);
  pthread_sigmask(SIG_BLOCK, &Termination, nullptr);

  // A second instance ends at once, saying which process holds the folder,
  // and asks that process to show its window (one hidden in the tray is
  // otherwise easily taken for no program at all).
  TInstanceLock Lock(InstanceLockName(Dir));
  if (!Lock.Taken()) {
    Print(stderr, Name + ": " + Lock.HolderDescription() + "\n");
    std::string Why;
    RequestShow(Dir, Why);
    return 0;
  }

  // Without a display the program runs as a service: the bridge and its
  // settings on a core application, no widget, no tray icon, and no widget
  // or graphics library loaded. With one, the window's module brings them.
  ChooseHeadlessPlatform();
  bool Headless = qgetenv("QT_QPA_PLATFORM") == "offscreen";
  const TWindowModule* Window = nullptr;
  std::string NoWindow;
  if (!Headless) {
    Window = LoadWindowModule(WindowModuleFolders(Own.Dir), NoWindow);
    Headless = Window == nullptr;
  }
  // Its records also go to standard error, for the journal.
  SetJournalLines(Headless);
  if (!NoWindow.empty())
    ReportLine(TPriority::Error, "The window cannot be shown, so " + Name +
                                     " runs as it does without a display: its module was not loaded (" + NoWindow +
                                     ")");
  QtHandler = qInstallMessageHandler(FilterQtMessages);
  // Qt's own options are not taken from the command line.
  int QtArgc = 1;
  std::unique_ptr<QCoreApplication> App(Window ? Window->MakeApplication(QtArgc, argv)
                                               : new QCoreApplication(QtArgc, argv));

  TApplication::Instance().Title = "Orvanex Quillan";
  QCoreApplication::setApplicationName(QStringLiteral("Orvanex Quillan"));

  // The files are named from the folder and the program's name.
  TQuillan Program(Dir, SplitProgramPath(Dir + FileName).BaseName,
                   Window ? TWindowFactory(Window->MakeWindow) : TWindowFactory());
  Program.OnEnded = [] { QCoreApplication::quit(); };
  TBridge& Bridge = Program.Bridge();
  // A second start of this folder asks for the window; without a window
  // there is nothing to show, and no channel.
  std::unique_ptr<TShowRequestListener> ShowRequests;
  if (Program.Window()) {
    ShowRequests = std::make_unique<TShowRequestListener>(Dir);
    ShowRequests->OnShowRequested = [&] { Program.ShowWindow(); };
    if (!ShowRequests->Problem().empty())
      ReportLine(TPriority::Warning, "A second start cannot show the window: " + ShowRequests->Problem());
  }

  TServiceNotifier Notifier;
  // SIGTERM and SIGINT take the way "Exit" takes: stop, save, end with 0.
  InstallTerminationHandlers([&] {
    Notifier.Stopping();
    if (TWindowSide* Shown = Program.Window())
      Shown->Close();
    else
      Dispatch([&] { Program.End(); });
  });
  // SIGHUP, as services use it ("systemctl reload", a log rotation): the
  // lists and Dial= read again, the log file reopened and the announcement's
  // settings taken again; the session goes on.
  InstallReloadHandler([&] { Program.Reload(); });
  pthread_sigmask(SIG_UNBLOCK, &Termination, nullptr);

  Program.Start();

  // Ready once the server listens, or at once when no session was asked for.
  Notifier.IsReady = [&] { return Bridge.Listening() || !Bridge.Active(); };
  Notifier.StatusText = [&] { return Bridge.ServiceStatus(); };
  QObject::connect(&Bridge, &TBridge::StatusChanged, &Notifier, [&] { Notifier.Check(); });
  QObject::connect(App.get(), &QCoreApplication::aboutToQuit, &Notifier, [&] { Notifier.Stopping(); });
  Notifier.Start();

  const int Code = App->exec();
  RemoveTerminationHandlers();
  return Code;
}
