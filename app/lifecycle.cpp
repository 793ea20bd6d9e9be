// The window's start and where it stands: the settings shown, the window
// placed on a screen, the automatic "Run!", shown or hidden.

#include <QGuiApplication>
#include <QScreen>

#include "app/linklabel.h"
#include "app/mainwindow.h"
#include "bridge/bridge.h"

namespace quillan {

namespace {

// Whether at least half of Window lies on one of the screens.
bool MostlyOnScreen(const QRect& Window) {
  const qint64 Half = qint64(Window.width()) * Window.height() / 2;
  for (const QScreen* Screen : QGuiApplication::screens()) {
    const QRect Seen = Window.intersected(Screen->geometry());
    if (qint64(Seen.width()) * Seen.height() >= Half) return true;
  }
  return false;
}

}  // namespace

void TMainWindow::Start(const TWindowPlacement& Placement, bool Connect) {
  // The about-labels stay hidden for the whole run.
  AboutName->hide();
  AboutLink->hide();
  AboutSlogan->hide();
  ShowSettings(Bridge.Settings());
  move(Placement.Left, Placement.Top);
  KeepOnScreen();
  if (Connect) Bridge.Start();
  ShowStatus();
  // The focus is on "Run!", or on "Stop" when "Run!" was pressed already
  // and is off; showing the window shows it.
  KeepFocusOnACommand();
  ShowAtStart(Placement.Hidden);
}

TWindowPlacement TMainWindow::Placement() const { return {y(), x(), !WindowVisible()}; }

void TMainWindow::KeepOnScreen() {
  // A position saved under another monitor layout or scale may lie where no
  // screen is now; the window would then be out of reach.
  if (MostlyOnScreen(QRect(pos(), size()))) return;
  const QScreen* Primary = QGuiApplication::primaryScreen();
  if (!Primary) return;
  const QRect Room = Primary->availableGeometry();
  move(Room.left() + qMax(0, qMin(100, Room.width() - width())), Room.top() + qMax(0, qMin(10, Room.height() - height())));
}

}  // namespace quillan
