// Any bytes as AnnounceName= (and as the host's name and the adapter's
// attributes): the name taken is UTF-8 and fits one DNS label, so is every
// service's name with its suffix, and every TXT record fits a TXT string.
// A name that is not UTF-8 would make the D-Bus library end the program.

#include <cstdint>
#include <string>

#include "announce/servicerecords.h"

using namespace quillan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Bytes(reinterpret_cast<const char*>(Data), Size);
  // The input's parts, split at its first two zero bytes.
  const size_t First = Bytes.find('\0');
  const std::string Setting = Bytes.substr(0, First);
  const std::string Rest = First == std::string::npos ? "" : Bytes.substr(First + 1);
  const size_t Second = Rest.find('\0');
  const std::string Host = IsUtf8(Rest.substr(0, Second)) ? Rest.substr(0, Second) : "studio-pc";
  const std::string Attribute = Second == std::string::npos ? Setting : Rest.substr(Second + 1);

  std::string Problem;
  const std::string Name = ServiceName(Setting, "COM256", Host, Problem);
  if (Name.empty() || Name.size() > MaxServiceNameBytes || !IsUtf8(Name)) __builtin_trap();

  TUsbDevice Device{true, Attribute, Attribute, Attribute, Attribute, Attribute, Attribute, Attribute};
  for (const TServiceEntry& Entry : ServiceEntries({Name, 2000, 2217, 2443, Device})) {
    if (Entry.Name.empty() || Entry.Name.size() > MaxServiceNameBytes || !IsUtf8(Entry.Name)) __builtin_trap();
    for (const std::string& Record : Entry.Txt)
      if (Record.size() > 255 || Record.find('=') == std::string::npos) __builtin_trap();
  }
  // Cutting never splits a character of UTF-8 text.
  for (size_t Length = 0; Length <= 64 && IsUtf8(Setting); ++Length)
    if (!IsUtf8(CutUtf8(Setting, Length)) || CutUtf8(Setting, Length).size() > Length) __builtin_trap();
  return 0;
}
