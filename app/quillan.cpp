#include "app/quillan.h"

#include "announce/announcer.h"
#include "app/version.h"
#include "bridge/bridge.h"
#include "metrics/bridgemetrics.h"
#include "metrics/metricsserver.h"
#include "platform/application.h"
#include "platform/journal.h"

namespace quillan {

TQuillan::TQuillan(std::string Folder, std::string Base, const TWindowFactory& MakeWindow)
    : Dir(std::move(Folder)), BaseName(std::move(Base)), FBridge(std::make_unique<TBridge>(Dir, BaseName)) {
  if (MakeWindow) FWindow = MakeWindow(*FBridge, Dir, BaseName);
  if (FWindow) FWindow->OnClosed = [this] { End(); };
}

TQuillan::~TQuillan() {
  TApplication::Instance().OnException = nullptr;
  FAnnouncer.reset();
  FMetrics.reset();
  FWindow.reset();
}

void TQuillan::Start() {
  // Every failure that escapes a handler is counted and shown as an
  // application error.
  TApplication::Instance().OnException = [this](const std::exception& E) { FBridge->ApplicationError(E); };
  // The address lists come first, VIP before ban, so an automatic "Run!"
  // already admits by them.
  FBridge->LoadLists();
  FBridge->SetSignature(std::string("Quillan ") + QUILLAN_VERSION);
  Stored = LoadSettingsFile(SettingsPath());
  for (const std::string& Problem : Stored.Problems) ReportLine(TPriority::Warning, Problem);
  FBridge->ApplySettings(Stored.Bridge);
  ServeMetrics();
  FollowAnnounceSetting(Stored.Announce, Stored.AnnounceName);
  if (!FWindow) {
    // The window's keys (Top, Left, Hidden) are written back as they were read.
    if (Stored.Connect) {
      Dispatch([this] { FBridge->Start(); });
    } else {
      // Nothing would show that the program runs, nor why it does nothing.
      const std::string Path = SettingsPath();
      ReportLine(TPriority::Warning,
                 "No display and Connect=0 in " + Path +
                     ": no window and no session. Set Connect=1 under [General] to serve without a window "
                     "(the service does), or start the program on a desktop");
    }
    return;
  }
  // A failure that escapes the start-up steps is reported and start-up goes on.
  Dispatch([this] { FWindow->Start({Stored.Top, Stored.Left, Stored.Hidden}, Stored.Connect); });
}

void TQuillan::ServeMetrics() {
  if (Stored.Metrics.find_first_not_of(" \t") == std::string::npos) return;
  TListenAddress Address;
  std::string Why;
  if (!ParseListenAddress(Stored.Metrics, Address, Why)) {
    ReportLine(TPriority::Error, "Metrics not served: Metrics=" + Stored.Metrics + ": " + Why);
    return;
  }
  auto Server = std::make_unique<TMetricsServer>([this] {
    return BridgeMetricFamilies(SnapshotOf(*FBridge, QUILLAN_VERSION));
  });
  if (!Server->Listen(Address, Why)) {
    ReportLine(TPriority::Error, "Metrics not served on " + ListenAddressText(Address) + ": " + Why);
    return;
  }
  // The address as the socket has it: "[::]:9773" says that both families
  // are served, where the setting's ":9773" says nothing.
  std::string Bound = Server->AddressText();
  if (Bound.empty()) Bound = ListenAddressText(Address);
  ReportLine(TPriority::Info, "Metrics served on http://" + Bound + "/metrics");
  FMetrics = std::move(Server);
}

void TQuillan::FollowAnnounceSetting(bool Announce, const std::string& Name) {
  if (!Announce) {
    FAnnouncer.reset();
    return;
  }
  if (FAnnouncer)
    FAnnouncer->Reload(Name);
  else
    FAnnouncer = std::make_unique<TAnnouncer>(*FBridge, Name);
}

void TQuillan::Reload() {
  if (Ended) return FBridge->Reload();
  // Only the keys a reload takes (Dial=, the announcement's): the rest of
  // the file is the window's and the session's, taken at start.
  const TStoredSettings Now = LoadSettingsFile(SettingsPath());
  TBridgeSettings Settings = FBridge->Settings();
  if (Settings.Dial != Now.Bridge.Dial) {
    Settings.Dial = Now.Bridge.Dial;
    Stored.Bridge.Dial = Now.Bridge.Dial;
    FBridge->ApplySettings(Settings);
    ReportLine(TPriority::Info,
               "Dial= read again: " + (Settings.Dial.empty() ? std::string("nothing to dial") : Settings.Dial));
  }
  FBridge->Reload();
  FollowAnnounceSetting(Now.Announce, Now.AnnounceName);
}

void TQuillan::ShowWindow() {
  if (!FWindow || Ended) return;
  FWindow->ShowOnTop();
}

void TQuillan::End() {
  if (Ended) return;
  Ended = true;
  if (FWindow) {
    const TWindowPlacement Placement = FWindow->Placement();
    Stored.Top = Placement.Top;
    Stored.Left = Placement.Left;
    Stored.Hidden = Placement.Hidden;
  }
  Stored.Connect = FBridge->Shutdown();
  Stored.Bridge = FBridge->SettingsToSave();
  try {
    // Hand edits made while the program ran are kept beside the file.
    const std::string Kept = KeepFileChangedOnDisk(SettingsPath(), Stored);
    if (!Kept.empty()) ReportLine(TPriority::Warning, Kept);
    SaveSettingsFile(SettingsPath(), Stored);
  } catch (const std::exception& E) {
    // A failed save leaves the previous file whole; standard error tells why
    // the settings were not kept.
    ReportLine(TPriority::Error, std::string("Settings not saved: ") + E.what());
  } catch (...) {
    ReportLine(TPriority::Error, "Settings not saved");
  }
  if (OnEnded) OnEnded();
}

}  // namespace quillan
