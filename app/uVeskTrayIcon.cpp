#include "app/uVeskTrayIcon.h"

#include <QSystemTrayIcon>

TVeskTray::TVeskTray(QObject* Owner) : QObject(Owner) {}
TVeskTray::~TVeskTray() = default;
void TVeskTray::CallbackHandler(int, const QPoint&) {}
bool TVeskTray::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }
std::string TVeskTray::Tip() const { return FHint; }
