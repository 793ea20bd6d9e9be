#pragma once
// TVeskTray: the program's icon in the desktop's notification area for as long
// as the component exists. A left double-click clicks the pop-up menu's
// default item (if any) and then calls OnDblClick; a right-button release pops
// the menu up at the mouse; other mouse actions do nothing. Creating it
// switches off the automatic showing of the main window.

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

  explicit TVeskTray(QObject* Owner = nullptr);
  ~TVeskTray() override;

  const std::string& Hint() const { return FHint; }
  // Accepted, but the tip keeps the text it had at creation.
  void SetHint(const std::string& Value) { FHint = Value; }
  QMenu* PopupMenu() const { return FPopupMenu; }
  void SetPopupMenu(QMenu* Value) { FPopupMenu = Value; }
  std::string Version() const { return "1.00"; }
  void SetVersion(const std::string&) {}

  // Called on a left double-click on the icon, on the UI thread.
  std::function<void(TVeskTray* Sender)> OnDblClick;

  // Handles one mouse message over the icon; At is the mouse position in
  // screen coordinates.
  void CallbackHandler(int MouseMessage, const QPoint& At);

  // Whether the desktop has a notification area to show the icon in.
  static bool Available();
  // The tip shown over the icon.
  std::string Tip() const;
  QSystemTrayIcon* TrayIcon() const { return Icon; }

private:
  std::string FHint;
  QMenu* FPopupMenu = nullptr;
  QSystemTrayIcon* Icon = nullptr;
};
