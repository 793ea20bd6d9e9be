#pragma once
// Process hygiene for a program that may run as a service: valid standard
// descriptors, the offscreen platform when there is no display, and the
// termination signals turned into an orderly close on the UI thread.

#include <functional>

namespace quillan {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no socket opened later gets descriptor 0, which the bridge reads as
// "nobody", and ignores SIGXFSZ (IgnoreFileSizeSignal). Call first thing in
// main().
void EnsureStdDescriptors();

// Ignores SIGXFSZ: a write past the file size limit (ulimit -f, a service's
// LimitFSIZE=) then fails with EFBIG, which the log file reports and
// survives, instead of ending the program unsaved. Programs started from this
// one inherit the setting.
void IgnoreFileSizeSignal();

// With neither DISPLAY nor WAYLAND_DISPLAY set and no QT_QPA_PLATFORM given,
// sets QT_QPA_PLATFORM=offscreen so that the program runs without a display.
// Call before the QApplication is created. Returns true when it chose
// offscreen. An empty variable counts as not set.
bool ChooseHeadlessPlatform();

// Routes SIGTERM, SIGINT and SIGHUP into the Qt event loop: the signal handler
// only writes to a pipe, and the loop then calls OnTerminate on the UI thread
// through the dispatch helper, once for each batch of signals it finds
// waiting. Needs the QCoreApplication to exist. Calling it again replaces
// OnTerminate. When the pipe cannot be made (no descriptors left), one line on
// standard error says so and the signals keep their default action.
void InstallTerminationHandlers(std::function<void()> OnTerminate);

// Takes SIGHUP out of the termination signals, as services use it: the loop
// calls OnReload (reread the lists, reopen the log) on the UI thread through
// the dispatch helper, once for each batch of SIGHUPs it finds waiting, and
// before OnTerminate when a termination signal came in the same batch. Until
// this is called SIGHUP terminates as SIGTERM does. Needs the
// QCoreApplication to exist; calling it again replaces OnReload. When the
// pipe cannot be made, one line on standard error says so.
void InstallReloadHandler(std::function<void()> OnReload);

// Gives the three signals back their default action and forgets OnTerminate
// and OnReload.
void RemoveTerminationHandlers();

}  // namespace quillan
