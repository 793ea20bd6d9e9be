#pragma once
// Context menus from the keyboard: Shift+F10 and the Menu key on a widget
// ask for its context menu (customContextMenuRequested) at the point Where
// gives (in the coordinates the widget's menu handler takes), not at the
// mouse pointer, which may be anywhere.

#include <QPoint>
#include <functional>

class QWidget;

namespace quillan {

void OpenMenuFromKeyboard(QWidget* Widget, std::function<QPoint()> Where);

}  // namespace quillan
