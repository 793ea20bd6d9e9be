/*
 * Builds the plain values of an announcement: one or two service entries per listening port, each
 * with TXT records, and the name they share. These functions only compute strings and vectors, and
 * the announcer hands their results to Avahi unchanged.
 */
#include "announce/servicerecords.h"

#include <cctype>
#include <cstdio>

namespace quillan {

namespace {

// A TXT string has one length byte, so at most 255 bytes.
constexpr size_t MaxTxtBytes = 255;

// Text as a hex number of Digits digits ("403" -> "0403"); empty when it is
// no hex number or does not fit.
std::string HexForm(const std::string& Text, int Digits) {
  // At most Digits hex digits are taken, so the value fits the buffer; "403" with 4 gives "0403"
  // and "1A" with 2 gives "1a".
  if (Text.empty() || Text.size() > size_t(Digits)) return {};
  unsigned Value = 0;
  for (char C : Text) {
    if (!std::isxdigit(static_cast<unsigned char>(C))) return {};
    Value = Value * 16 + unsigned(std::isdigit(static_cast<unsigned char>(C)) ? C - '0' : std::tolower(C) - 'a' + 10);
  }
  char Buffer[8];
  std::snprintf(Buffer, sizeof Buffer, "%0*x", Digits, Value);
  return Buffer;
}

void AddRecord(std::vector<std::string>& Records, const char* Key, const std::string& Value) {
  // Empty values, such as a missing attribute or a failed HexForm, leave no record at all.
  if (Value.empty()) return;
  std::string Record = std::string(Key) + "=" + Value;
  if (Record.size() > MaxTxtBytes) Record.resize(MaxTxtBytes);
  Records.push_back(std::move(Record));
}

std::string Trimmed(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return {};
  // Only spaces and tabs count as blanks; all-blank text gives an empty name.
  return Text.substr(First, Text.find_last_not_of(" \t") - First + 1);
}

// Name with Suffix, Name cut so that both fit one label.
std::string WithSuffix(const std::string& Name, const std::string& Suffix) {
  // " (TLS)" is 6 bytes, so the name is cut to 57 before it.
  return CutUtf8(Name, MaxServiceNameBytes - Suffix.size()) + Suffix;
}

}  // namespace

std::string CutUtf8(const std::string& Text, size_t Bytes) {
  if (Text.size() <= Bytes) return Text;
  size_t End = Bytes;
  // Back to the first byte of the character that would be split.
  while (End > 0 && (static_cast<unsigned char>(Text[End]) & 0xC0) == 0x80) --End;
  return Text.substr(0, End);
}

bool IsUtf8(const std::string& Text) {
  size_t I = 0;
  while (I < Text.size()) {
    const unsigned char Lead = static_cast<unsigned char>(Text[I]);
    size_t Length;
    uint32_t Code;
    if (Lead < 0x80) {
      ++I;
      continue;
    } else if ((Lead & 0xE0) == 0xC0) {
      Length = 2;
      Code = Lead & 0x1F;
    } else if ((Lead & 0xF0) == 0xE0) {
      Length = 3;
      Code = Lead & 0x0F;
    } else if ((Lead & 0xF8) == 0xF0) {
      Length = 4;
      Code = Lead & 0x07;
    } else {
      return false;
    }
    if (I + Length > Text.size()) return false;
    for (size_t K = 1; K < Length; ++K) {
      const unsigned char Next = static_cast<unsigned char>(Text[I + K]);
      if ((Next & 0xC0) != 0x80) return false;
      Code = (Code << 6) | (Next & 0x3F);
    }
    static constexpr uint32_t Lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The lowest value per length rejects overlong forms: C0 80 decodes to 0, below 0x80. Leads F5
    // to F7 pass the mask but exceed 0x10FFFF.
    if (Code < Lowest[Length] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return false;
    I += Length;
  }
  return true;
}

std::vector<std::string> TxtRecords(const std::string& GensioStack, const TUsbDevice& Device) {
  std::vector<std::string> Records;
  // Provider, stack and device type always come first; USB attributes follow, and Publish keeps
  // this order.
  AddRecord(Records, "provider", "quillan");
  AddRecord(Records, "gensiostack", GensioStack);
  AddRecord(Records, "devicetype", Device.Usb ? "serialusb" : "serialdev");
  if (!Device.Usb) return Records;
  AddRecord(Records, "idVendor", HexForm(Device.IdVendor, 4));
  AddRecord(Records, "idProduct", HexForm(Device.IdProduct, 4));
  AddRecord(Records, "serial", Device.Serial);
  AddRecord(Records, "manufacturer", Device.Manufacturer);
  AddRecord(Records, "product", Device.Product);
  AddRecord(Records, "bInterfaceNumber", HexForm(Device.InterfaceNumber, 2));
  AddRecord(Records, "interface", Device.Interface);
  return Records;
}

std::vector<TServiceEntry> ServiceEntries(const TAnnouncement& What) {
  std::vector<TServiceEntry> Entries;
  // The RFC 2217 port gives two entries with the same name and TXT, differing only in type.
  if (What.Rfc2217Port) {
    const std::vector<std::string> Txt = TxtRecords("telnet(rfc2217),tcp", What.Device);
    const std::string Name = CutUtf8(What.Name, MaxServiceNameBytes);
    Entries.push_back({Name, "_iostream._tcp", What.Rfc2217Port, Txt});
    Entries.push_back({Name, "_rfc2217._tcp", What.Rfc2217Port, Txt});
  }
  if (What.RawPort) {
    // " (raw)" is added only beside an RFC 2217 service with the same type and name.
    const std::string Name = What.Rfc2217Port ? WithSuffix(What.Name, " (raw)") : CutUtf8(What.Name, MaxServiceNameBytes);
    Entries.push_back({Name, "_iostream._tcp", What.RawPort, TxtRecords("tcp", What.Device)});
  }
  if (What.TlsPort)
    Entries.push_back({WithSuffix(What.Name, " (TLS)"), "_iostream._tcp", What.TlsPort, TxtRecords("ssl,tcp", What.Device)});
  return Entries;
}

std::string ServiceName(const std::string& AnnounceName, const std::string& Item, const std::string& Host,
                        std::string& Problem) {
  Problem.clear();
  const std::string Fallback = CutUtf8(Item + " on " + (Host.empty() ? "localhost" : Host), MaxServiceNameBytes);
  const std::string Name = Trimmed(AnnounceName);
  // If the host or item makes the fallback invalid UTF-8, the item alone is used, without a
  // Problem.
  if (Name.empty()) return IsUtf8(Fallback) ? Fallback : Item;
  if (!IsUtf8(Name)) {
    Problem = "AnnounceName= is not UTF-8 text; announced as \"" + Fallback + "\"";
    return Fallback;
  }
  // A 70-byte name is cut to at most 63 bytes at a character start, and the cut is told.
  if (Name.size() > MaxServiceNameBytes) {
    const std::string Cut = CutUtf8(Name, MaxServiceNameBytes);
    Problem = "AnnounceName= is longer than " + std::to_string(MaxServiceNameBytes) + " bytes; announced as \"" + Cut +
              "\"";
    return Cut;
  }
  return Name;
}

}  // namespace quillan
