#include "platform/process.h"

#include "platform/application.h"
#include "platform/journal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace quillan {

void IgnoreFileSizeSignal() { std::signal(SIGXFSZ, SIG_IGN); }

void EnsureStdDescriptors() {
  IgnoreFileSizeSignal();
  for (int Fd = 0; Fd <= 2; ++Fd) {
    if (fcntl(Fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is Fd because every
    // lower one is valid by now.
    int Opened = open("/dev/null", O_RDWR);
    if (Opened < 0) Opened = open("/", O_RDONLY | O_DIRECTORY);
    if (Opened < 0) return;
    if (Opened != Fd) {
      dup2(Opened, Fd);
      close(Opened);
    }
  }
}

namespace {

bool IsSet(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value != nullptr && *Value != '\0';
}

}  // namespace

bool ChooseHeadlessPlatform() {
  if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM")) return false;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}

namespace {

// The self-pipe: the handler writes the signal number to WriteEnd; the
// notifier on ReadEnd wakes the event loop. Both ends are non-blocking, so a
// full pipe (signals arriving faster than the loop reads) loses nothing that
// matters: one waiting byte of a kind already means "terminate" or "reload".
int ReadEnd = -1;
int WriteEnd = -1;
QSocketNotifier* Notifier = nullptr;
std::function<void()> TerminateHandler;
std::function<void()> ReloadHandler;

constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void OnSignal(int Number) {
  const int Saved = errno;
  const unsigned char Byte = static_cast<unsigned char>(Number);
  [[maybe_unused]] const ssize_t Written = write(WriteEnd, &Byte, 1);
  errno = Saved;
}

struct TWaiting {
  bool Terminate = false;
  bool Reload = false;
};

// Empties the pipe and says what the signals found there ask for.
TWaiting DrainPipe() {
  TWaiting Waiting;
  unsigned char Buffer[64];
  ssize_t Count;
  while ((Count = read(ReadEnd, Buffer, sizeof Buffer)) > 0) {
    for (ssize_t I = 0; I < Count; ++I) {
      if (Buffer[I] == SIGHUP && ReloadHandler)
        Waiting.Reload = true;
      else
        Waiting.Terminate = true;
    }
  }
  return Waiting;
}

void OnSignalsWaiting() {
  const TWaiting Waiting = DrainPipe();
  if (Waiting.Reload && ReloadHandler) Dispatch([] { ReloadHandler(); });
  if (Waiting.Terminate && TerminateHandler) Dispatch([] { TerminateHandler(); });
}

// Makes the pipe and its notifier once; false (said on standard error) when
// it cannot be made.
bool EnsurePipe(const char* Consequence) {
  if (ReadEnd >= 0) return true;
  int Ends[2];
  if (pipe2(Ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    // The signals keep their default action: said once, so that a service's
    // journal shows why.
    ReportLine(TPriority::Error, std::string(Consequence) + std::strerror(errno));
    return false;
  }
  ReadEnd = Ends[0];
  WriteEnd = Ends[1];
  Notifier = new QSocketNotifier(ReadEnd, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(Notifier, &QSocketNotifier::activated, Notifier, [] { OnSignalsWaiting(); });
  return true;
}

void Catch(int Number) {
  struct sigaction Action {};
  Action.sa_handler = OnSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  sigaction(Number, &Action, nullptr);
}

}  // namespace

void InstallTerminationHandlers(std::function<void()> OnTerminate) {
  TerminateHandler = std::move(OnTerminate);
  // Without the pipe the signals keep their default action and end the
  // program without its closing steps.
  if (!EnsurePipe("Termination signals will end the program without saving: ")) return;
  for (int Number : Signals) Catch(Number);
}

void InstallReloadHandler(std::function<void()> OnReload) {
  ReloadHandler = std::move(OnReload);
  if (!EnsurePipe("SIGHUP will end the program instead of reloading: ")) return;
  Catch(SIGHUP);
}

void RemoveTerminationHandlers() {
  struct sigaction Action {};
  Action.sa_handler = SIG_DFL;
  sigemptyset(&Action.sa_mask);
  for (int Number : Signals) sigaction(Number, &Action, nullptr);
  if (ReadEnd >= 0) DrainPipe();
  TerminateHandler = nullptr;
  ReloadHandler = nullptr;
}

}  // namespace quillan
