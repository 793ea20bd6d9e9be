#pragma once
// The settings file: section "General" of <folder>/<name>.ini, read once at
// start and written once at the end, as plain values. The window's own keys
// (Top, Left, Hidden) travel with the bridge's settings, so a program
// without a window writes them back as it read them. Keys added by hand
// (AccessDeniedMsg, AccessAllowedMsg, Bind, DTR, RTS, KeepAlive, Takeover,
// MaxWait, Metrics, RFC2217Port, TLSPort, TLSCert, TLSKey, TLSClientCA, Announce,
// AnnounceName, Dial, Delimiter, DelimiterWait, ListenPort) and the
// section [Ports] are read and never written;
// everything else in the file is kept by the save.

#include <string>
#include <vector>

#include "bridge/bridgesettings.h"

namespace quillan {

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
  // Announce=1: the ports are announced on the network (DNS-SD) while a
  // session runs, under AnnounceName (empty: "<COM item> on <host>").
  bool Announce = false;
  std::string AnnounceName;

  // What the load found wrong, one sentence each, for standard error.
  std::vector<std::string> Problems;
  // The file's bytes as the load read them, so that the save can tell a file
  // edited meanwhile; FileRead false: there was no file to read.
  bool FileRead = false;
  std::string FileBytes;
};

// A list key's value as a position in its list of Items (their texts, in
// order). A position inside the list is taken as it is; a number outside the
// positions that equals an item's text is that item ("Baudrate=9600" is the
// position of "9600"); anything else gives Default and, in Problem, the
// sentence that says so ("Parity=9 is outside its list ...").
int ListPositionFromFile(const std::string& Key, int Value, const std::vector<std::string>& Items, int Default,
                         std::string& Problem);

// A key that is missing or unreadable gives its default. A list position
// outside its list gives the list's default, named in Problems.
TStoredSettings LoadSettingsFile(const std::string& Path);
// Throws when the file cannot be written; the old file then stays whole. A
// list position outside its list (-1: no item) is written as the list's
// default, so the file always names an item.
void SaveSettingsFile(const std::string& Path, const TStoredSettings& Settings);

// Before a save: when the file at Path is neither what the load read nor
// what this process last wrote there (it was edited or made by hand while the
// program ran), its bytes are kept as Path + ".bak", because the save
// overwrites the keys it owns. Returns the sentence for standard error, empty
// when the file was not changed.
std::string KeepFileChangedOnDisk(const std::string& Path, const TStoredSettings& Settings);

}  // namespace quillan
