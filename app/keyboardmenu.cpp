/*
 * An event filter parented to one widget turns Shift+F10, an unmodified Menu key and
 * keyboard-caused context-menu events into that widget's customContextMenuRequested signal at the
 * point Where returns; the event is then consumed, so the widget never handles it itself and the
 * menu is not placed at the mouse pointer.
 */
#include "app/keyboardmenu.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QWidget>

namespace quillan {

namespace {

class TKeyboardMenu : public QObject {
public:
  TKeyboardMenu(QWidget* Target, std::function<QPoint()> Place) : QObject(Target), Widget(Target), Where(std::move(Place)) {}

  bool eventFilter(QObject*, QEvent* Event) override {
    bool Asked = false;
    if (Event->type() == QEvent::KeyPress) {
      const auto* Key = static_cast<QKeyEvent*>(Event);
      // Modifiers must match exactly, so Ctrl+Shift+F10 or Shift+Menu is not taken.
      Asked = (Key->key() == Qt::Key_F10 && Key->modifiers() == Qt::ShiftModifier) ||
              (Key->key() == Qt::Key_Menu && Key->modifiers() == Qt::NoModifier);
    } else if (Event->type() == QEvent::ContextMenu) {
      // The desktop turns the Menu key into a context-menu request at the pointer.
      Asked = static_cast<QContextMenuEvent*>(Event)->reason() == QContextMenuEvent::Keyboard;
    }
    if (!Asked) return false;
    emit Widget->customContextMenuRequested(Where());
    return true;
  }

private:
  QWidget* Widget;
  std::function<QPoint()> Where;
};

}  // namespace

void OpenMenuFromKeyboard(QWidget* Widget, std::function<QPoint()> Where) {
  Widget->installEventFilter(new TKeyboardMenu(Widget, std::move(Where)));
}

}  // namespace quillan
