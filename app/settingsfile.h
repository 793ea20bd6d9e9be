#pragma once
// The settings file: section "General" of <folder>/<name>.ini, read once at
// start and written once at the end, as plain values. The window's own keys
// (Top, Left, Hidden) travel with the bridge's settings, so a program
// without a window writes them back as it read them. Keys added by hand
// (AccessDeniedMsg, AccessAllowedMsg, Bind, DTR, RTS, KeepAlive, Takeover,
// MaxWait, Metrics, RFC2217Port, TLSPort, TLSCert, TLSKey, TLSClientCA) and the
// section [Ports] are read and never written;
// everything else in the file is kept by the save.

#include <string>

#include "bridge/bridgesettings.h"

struct TStoredSettings {
  TBridgeSettings Bridge;
  int Top = 10;
  int Left = 100;
  bool Hidden = false;
  bool Connect = false;
  // Where the metrics page is served ("127.0.0.1:9771", see
  // metrics/listenaddress.h); empty: nowhere. The program's, not the
  // bridge's: the bridge is only what the page reports on.
  std::string Metrics;
};

// A key that is missing or unreadable gives its default. A list position
// outside its list is read as -1 (no item), as the save then writes it.
TStoredSettings LoadSettingsFile(const std::string& Path);
// Throws when the file cannot be written; the old file then stays whole.
void SaveSettingsFile(const std::string& Path, const TStoredSettings& Settings);
