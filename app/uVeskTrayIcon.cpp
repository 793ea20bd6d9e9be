#include "app/uVeskTrayIcon.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/icons.h"
#include "platform/application.h"

TVeskTray::TVeskTray(QObject* Owner) : QObject(Owner) {
  TApplication& App = TApplication::Instance();
  if (FHint.empty()) FHint = App.Title;
  FTip = FHint.substr(0, MaxTipLength);

  Icon = new QSystemTrayIcon(AppIcon(), this);
  Icon->setToolTip(QString::fromLatin1(FTip.data(), static_cast<int>(FTip.size())));
  // No setContextMenu: the right click must go through CallbackHandler like
  // every other mouse action.
  connect(Icon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason Reason) { IconActivated(Reason); });
  // Without a notification area this shows nothing; the program runs on.
  Icon->show();
}

TVeskTray::~TVeskTray() {
  // The icon leaves the notification area with the component.
  Icon->hide();
}

void TVeskTray::IconActivated(int Reason) {
  int Message = 0;
  switch (Reason) {
    case QSystemTrayIcon::DoubleClick:
      Message = WM_LBUTTONDBLCLK;
      break;
    case QSystemTrayIcon::Context:
      Message = WM_RBUTTONUP;
      break;
    default:
      return;
  }
  const QPoint At = QCursor::pos();
  Dispatch([&] { CallbackHandler(Message, At); });
}

void TVeskTray::CallbackHandler(int MouseMessage, const QPoint& At) {
  switch (MouseMessage) {
    case WM_LBUTTONDBLCLK:
      if (FPopupMenu) {
        if (QAction* Default = FPopupMenu->defaultAction()) Default->trigger();
      }
      if (OnDblClick) OnDblClick(this);
      break;
    case WM_RBUTTONUP:
      // The menu takes the focus itself when it pops up.
      if (FPopupMenu) FPopupMenu->popup(At);
      break;
    default:
      break;
  }
}

bool TVeskTray::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }
