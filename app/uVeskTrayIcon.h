#pragma once
// TVeskTray: the program's icon in the desktop's notification area for as long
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

class TVeskTray : public QObject {
  Q_OBJECT
public:
  // Mouse messages the callback handler understands.
  static constexpr int WM_LBUTTONDBLCLK = 0x0203;
  static constexpr int WM_RBUTTONUP = 0x0205;
  // Longest tip the notification area takes.
  static constexpr size_t MaxTipLength = 63;

  explicit TVeskTray(QObject* Owner = nullptr);
  ~TVeskTray() override;

  const std::string& Hint() const { return FHint; }
  // Accepted, but the tip keeps the text it had at creation.
  void SetHint(const std::string& Value) { FHint = Value; }
  // None means no menu on a right click and no default item on a double-click.
  // The menu must outlive the component or be unset first.
  QMenu* PopupMenu() const { return FPopupMenu; }
  void SetPopupMenu(QMenu* Value) { FPopupMenu = Value; }
  // Always "1.00"; writing is accepted and ignored.
  std::string Version() const { return FVersion; }
  void SetVersion(const std::string&) {}

  std::function<void(TVeskTray* Sender)> OnDblClick;

  // Handles one mouse message over the icon; At is the mouse position in
  // screen coordinates. A left double-click triggers the menu's default item
  // and then calls OnDblClick; a right-button release pops the menu up at At;
  // anything else does nothing.
  void CallbackHandler(int MouseMessage, const QPoint& At);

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

  const std::string FVersion = "1.00";
  std::string FHint;
  std::string FTip;
  QMenu* FPopupMenu = nullptr;
  std::string FState;
  QSystemTrayIcon* Icon = nullptr;
};
