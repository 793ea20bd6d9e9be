#pragma once
// TWindowSide: what the program asks of its window, with no widget in sight.
// The window itself (widgets, tray icon, dialogs) lives in a module that the
// program loads only when there is a display (see windowmodule.h), so that a
// service never maps a widget or graphics library; the window's tests link
// the same code directly. The program holds this interface, never the
// window's class.

#include <functional>
#include <memory>
#include <string>

namespace quillan {

class TBridge;

// Where the window stands and whether it is shown, as the settings file keeps it.
struct TWindowPlacement {
  int Top = 10;
  int Left = 100;
  bool Hidden = false;
};

class TWindowSide {
public:
  virtual ~TWindowSide() = default;

  // Start-up: the settings in the controls, the window placed, then "Run!"
  // when Connect asks for it, then shown or hidden as Placement says.
  virtual void Start(const TWindowPlacement& Placement, bool Connect) = 0;
  // Where the window stands now and whether it counts as hidden, for saving.
  virtual TWindowPlacement Placement() const = 0;
  // Shown (from the tray, or restored when minimised), on top and active: a
  // second start of the same folder asks for it.
  virtual void ShowOnTop() = 0;
  // Closes the window as "Exit" does (a termination signal); OnClosed follows.
  virtual void Close() = 0;

  // Called once the window has closed (by "Exit", the tray menu, Escape or a
  // termination signal): the program saves and ends there.
  std::function<void()> OnClosed;
};

// Makes the window of Bridge, not yet shown; Dir (ending in "/") and
// BaseName name its files. The bridge outlives the window.
using TWindowFactory =
    std::function<std::unique_ptr<TWindowSide>(TBridge& Bridge, const std::string& Dir, const std::string& BaseName)>;

}  // namespace quillan
