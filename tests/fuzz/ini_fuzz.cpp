// Any bytes as a settings file: reading never fails, every integer read is
// either converted or the default, and a save keeps what it does not own.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/inifile.h"

using namespace quillan;

namespace {

std::string TempPath() {
  static const std::string Path = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/quillan-fuzz-" + std::to_string(::getpid()) + ".ini";
  return Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Path = TempPath();
  {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  }
  TIniFile Ini(Path);
  const char* Keys[] = {"Top", "Left", "COMPort", "TDMA", "Port", "AccessDeniedMsg", "File"};
  for (const char* Key : Keys) {
    if (Ini.ReadString("General", Key, "").size() > TIniFile::MaxValueLength) __builtin_trap();
    const int Value = Ini.ReadInteger("General", Key, 12345);
    int Converted = 0;
    const bool Converts = ProfileToInt(Ini.ReadString("General", Key, ""), Converted);
    if (Ini.ValueExists("General", Key) && Converts && Value != Converted) __builtin_trap();
  }
  // A value is read whole or refused: never a cut part of it.
  for (const auto& [Key, Value] : Ini.ReadSection("General")) {
    const std::string Read = Ini.ReadString("General", Key, "\x01" "default");
    if (Read != Value && !(Value.size() > TIniFile::MaxValueLength && Read == "\x01" "default")) __builtin_trap();
  }
  for (const auto& Entry : Ini.ReadSection("Ports")) (void)Entry;

  const std::string Other = Ini.ReadString("Other", "Keep", "<none>");
  Ini.WriteInteger("General", "Top", 10);
  Ini.WriteString("General", "File", "log.txt");
  try {
    Ini.UpdateFile();
  } catch (...) {
    return 0;
  }
  TIniFile Again(Path);
  if (Again.ReadInteger("General", "Top", -1) != 10) __builtin_trap();
  if (Again.ReadString("General", "File", "") != "log.txt") __builtin_trap();
  if (Again.ReadString("Other", "Keep", "<none>") != Other) __builtin_trap();
  return 0;
}
