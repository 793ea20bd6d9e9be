#include "app/trayicon.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/icons.h"
#include "platform/application.h"

namespace quillan {

namespace {

QtMessageHandler NextHandler = nullptr;

// Qt's tray icon asks every platform for a signal that only the X11 one has,
// and warns where it is missing (the offscreen platform of a service): a
// warning that means nothing to the operator, at every start.
void DropTrayWatcherWarning(QtMsgType Type, const QMessageLogContext& Context, const QString& Message) {
  if (Type == QtWarningMsg && Message.contains(QLatin1String("systemTrayWindowChanged"))) return;
  NextHandler(Type, Context, Message);
}

}  // namespace

TTrayIcon::TTrayIcon(QObject* Owner) : QObject(Owner) {
  if (!NextHandler) NextHandler = qInstallMessageHandler(DropTrayWatcherWarning);
  TApplication& App = TApplication::Instance();
  // No hint can have been set before the constructor runs: the tip is the
  // application title.
  FHint = App.Title;
  FTip = FHint.substr(0, MaxTipLength);

  Icon = new QSystemTrayIcon(AppIcon(), this);
  Icon->setToolTip(QString::fromLatin1(ToolTip()));
  // No setContextMenu: the right click pops the menu up at the mouse, as
  // MenuRequested does.
  connect(Icon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason Reason) { IconActivated(Reason); });
  // Without a notification area this shows nothing; the program runs on.
  Icon->show();
}

TTrayIcon::~TTrayIcon() {
  // The icon leaves the notification area with the component.
  Icon->hide();
}

void TTrayIcon::IconActivated(int Reason) {
  switch (Reason) {
    case QSystemTrayIcon::DoubleClick: return Dispatch([this] { DoubleClicked(); });
    case QSystemTrayIcon::Context: return Dispatch([this] { MenuRequested(QCursor::pos()); });
    default: return;
  }
}

void TTrayIcon::DoubleClicked() {
  if (FPopupMenu)
    if (QAction* Default = FPopupMenu->defaultAction()) Default->trigger();
  if (OnDblClick) OnDblClick(this);
}

void TTrayIcon::MenuRequested(const QPoint& At) {
  // The menu takes the focus itself when it pops up.
  if (FPopupMenu) FPopupMenu->popup(At);
}

void TTrayIcon::ShowState(const std::string& State) {
  if (State == FState) return;
  FState = State;
  Icon->setToolTip(QString::fromLatin1(ToolTip()));
}

std::string TTrayIcon::ToolTip() const { return FState.empty() ? FTip : FTip + "\n" + FState; }

bool TTrayIcon::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace quillan
