#pragma once
// TTrayIcon: the program's icon in the desktop's notification area for as long
// as the component exists.
//
// Events (all on the UI thread, entered through Dispatch):
//  - OnDblClick: after a left double-click on the icon, once the pop-up menu's
//    default item (if any) has been triggered. The handler may hide or show
//    the main window, or close it; it must not destroy the component.
//  - A right click pops PopupMenu up at the mouse; a single left click and
//    every other mouse action do nothing.
//
// The component never shows the main window: the window's creation steps
// alone decide whether it is shown. The tip is fixed at creation: the
// application title, cut to 63 characters. The tooltip shows the tip and,
// below it, the state the program last gave with ShowState.

#include <QObject>
#include <QPoint>
#include <functional>
#include <string>

class QMenu;
class QSystemTrayIcon;

namespace quillan {

class TTrayIcon : public QObject {
  Q_OBJECT
public:
  // Longest tip the notification area takes.
  static constexpr size_t MaxTipLength = 63;

  explicit TTrayIcon(QObject* Owner = nullptr);
  ~TTrayIcon() override;

  const std::string& Hint() const { return FHint; }
  // Accepted, but the tip keeps the text it had at creation.
  void SetHint(const std::string& Value) { FHint = Value; }
  // None means no menu on a right click and no default item on a double-click.
  // The menu must outlive the component or be unset first.
  QMenu* PopupMenu() const { return FPopupMenu; }
  void SetPopupMenu(QMenu* Value) { FPopupMenu = Value; }

  std::function<void(TTrayIcon* Sender)> OnDblClick;

  // A left double-click on the icon: triggers the menu's default item, then
  // calls OnDblClick.
  void DoubleClicked();
  // A right click: pops the menu up at At (screen coordinates).
  void MenuRequested(const QPoint& At);

  // Whether the desktop has a notification area to show the icon in.
  static bool Available();
  // The tip shown over the icon, fixed at creation.
  std::string Tip() const { return FTip; }
  // Shows State under the tip (an empty State shows the tip alone).
  void ShowState(const std::string& State);
  // What the tooltip says now.
  std::string ToolTip() const;
  QSystemTrayIcon* TrayIcon() const { return Icon; }

private:
  void IconActivated(int Reason);

  std::string FHint;
  std::string FTip;
  QMenu* FPopupMenu = nullptr;
  std::string FState;
  QSystemTrayIcon* Icon = nullptr;
};

}  // namespace quillan
