// Showing and hiding the main window.
//
// With a notification area the window hides completely and the tray icon
// brings it back. Without one (a desktop with no tray, or no display at all)
// a hidden window could never be reached again, so "hiding" minimises it
// instead; a window minimised that way counts as hidden, so that "Hidden" is
// saved and a hidden start stays hidden across restarts. A window the
// operator minimised by hand still counts as visible.

#include <QEvent>
#include <QLabel>

#include "app/mainwindow.h"
#include "app/trayicon.h"
#include "platform/journal.h"

namespace quillan {

bool TMainWindow::WindowVisible() const { return isVisible() && !MinimisedForHiding && !ShownForWantOfTray; }

void TMainWindow::SetWindowVisible(bool Visible) {
  ShownForWantOfTray = false;
  if (Visible) {
    // Shown means usable: a minimised window comes back restored, on top.
    MinimisedForHiding = false;
    const bool Minimised = windowState() & Qt::WindowMinimized;
    if (Minimised) setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    // The focus is shown at once, as after a Tab (showing clears that mark).
    setAttribute(Qt::WA_KeyboardFocusChange);
    if (Minimised) {
      raise();
      activateWindow();
    }
    return;
  }
  if (TTrayIcon::Available()) {
    hide();
    return;
  }
  showMinimized();
  MinimisedForHiding = true;
}

void TMainWindow::ShowOnTop() {
  SetWindowVisible(true);
  raise();
  activateWindow();
}

void TMainWindow::Close() { close(); }

// A window the operator minimised counts as visible, but nobody sees it: the
// toggle brings it back instead of hiding it. So does the window shown for
// want of a notification area: it counts as hidden, and the toggle makes it
// count as shown.
void TMainWindow::ToggleVisible() {
  const bool Minimised = isVisible() && (windowState() & Qt::WindowMinimized);
  SetWindowVisible(Minimised || !WindowVisible());
}

void TMainWindow::ShowAtStart(bool Hidden) {
  if (!Hidden || TTrayIcon::Available()) {
    SetWindowVisible(!Hidden);
    return;
  }
  // A hidden start without a notification area would show nothing at all:
  // no icon to come back from, and a minimised window that a desktop
  // without a taskbar does not show either.
  SetWindowVisible(true);
  ShownForWantOfTray = true;
  ReportLine(TPriority::Info, "Hidden=1, but this desktop has no notification area to bring a hidden window "
                              "back from: the window is shown (\"Hide\" minimises it)");
}

void TMainWindow::changeEvent(QEvent* Event) {
  // Restored by any means (taskbar, window manager, our own toggle): the
  // window is visible again.
  if (Event->type() == QEvent::WindowStateChange) {
    const bool Minimised = windowState() & Qt::WindowMinimized;
    if (!Minimised) MinimisedForHiding = false;
    // Nobody sees a minimised window, but some platforms (offscreen, for one)
    // still paint it: the counters would then be painted for every chunk.
    // Restoring repaints the whole window once.
    setUpdatesEnabled(!Minimised);
  }
  QWidget::changeEvent(Event);
}

}  // namespace quillan
