#pragma once
// TQuillan: the running program, from its files to its end. It creates the
// bridge, reads the lists and the settings file, and either opens the window
// (on a desktop) or runs the bridge alone (as a service); at the end it
// stops the bridge and writes the settings file once, whichever way the end
// came (the window closed, a termination signal). When the settings file
// names a metrics address, the metrics page is served there for the life of
// the program, with or without the window. With Announce=1 the ports are
// announced on the network (DNS-SD) while a session runs.

#include <functional>
#include <memory>
#include <string>

#include "app/settingsfile.h"
#include "app/windowside.h"

namespace quillan {

class TBridge;
class TMetricsServer;
class TAnnouncer;

class TQuillan {
public:
  // Dir (ending in "/") and BaseName name the program's files. The window
  // is made here by MakeWindow, not yet shown; without MakeWindow there is
  // no window, and no widget at all.
  TQuillan(std::string Dir, std::string BaseName, const TWindowFactory& MakeWindow);
  ~TQuillan();
  TQuillan(const TQuillan&) = delete;
  TQuillan& operator=(const TQuillan&) = delete;

  // The start-up steps: failures are routed to the bridge's application
  // error; the VIP and ban lists, then the settings file; then the window
  // (placed, "Run!" pressed when "Connect" says so, shown or hidden as
  // "Hidden" says), or without a window the session started when "Connect"
  // says so.
  void Start();
  // Stops the bridge and saves the settings, once; then OnEnded runs.
  void End();
  // The reload (SIGHUP): Dial= read again from the settings file and put in
  // force, the bridge's reload (lists, log file, TLS files), and Announce=
  // and AnnounceName= read again.
  void Reload();
  std::function<void()> OnEnded;
  // Shows the window (from the tray, or restored when minimised), on top
  // and active; nothing without a window.
  void ShowWindow();

  std::string SettingsPath() const { return Dir + BaseName + ".ini"; }
  TBridge& Bridge() { return *FBridge; }
  TWindowSide* Window() { return FWindow.get(); }
  // The metrics page's server; nullptr when none is served.
  TMetricsServer* Metrics() { return FMetrics.get(); }

private:
  // Serves the metrics page on Stored.Metrics, or reports why not.
  void ServeMetrics();
  // Announces the ports while sessions run when Announce says so; stops
  // announcing otherwise.
  void FollowAnnounceSetting(bool Announce, const std::string& Name);

  std::string Dir;
  std::string BaseName;
  bool Ended = false;
  TStoredSettings Stored;
  std::unique_ptr<TBridge> FBridge;
  std::unique_ptr<TWindowSide> FWindow;
  // After the bridge, so it goes first: its page reads the bridge.
  std::unique_ptr<TMetricsServer> FMetrics;
  std::unique_ptr<TAnnouncer> FAnnouncer;
};

}  // namespace quillan
