// The services and TXT records handed to the DNS-SD daemon, and the rule by
// which openHAB's discovery takes an announced serial port: a
// `_iostream._tcp` service whose gensiostack is absent or
// "telnet(rfc2217),tcp", with idVendor, idProduct and bInterfaceNumber in
// hex. The rule is checked over records built from a device read out of a
// sysfs tree, as the program builds them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "announce/servicerecords.h"
#include "announce/usbdevice.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

using namespace quillan;

namespace fs = std::filesystem;

namespace {

// Splits each record at its first '='. A record without one maps its whole text to an empty value,
// and a later duplicate key overwrites an earlier one, so "a=1" then "a=2" gives a mapped to "2".
std::map<std::string, std::string> TxtMap(const std::vector<std::string>& Records) {
  std::map<std::string, std::string> Map;
  for (const std::string& Record : Records) {
    const size_t Equals = Record.find('=');
    Map[Record.substr(0, Equals)] = Equals == std::string::npos ? "" : Record.substr(Equals + 1);
  }
  return Map;
}

// Takes only a present, non-empty value that std::stol reads wholly as hex. "0403" gives 1027,
// while "04x" stops after two characters and gives nullopt, as does any exception from stol.
std::optional<long> HexValue(const std::map<std::string, std::string>& Txt, const std::string& Key) {
  const auto Found = Txt.find(Key);
  if (Found == Txt.end() || Found->second.empty()) return std::nullopt;
  size_t Used = 0;
  try {
    const long Value = std::stol(Found->second, &Used, 16);
    return Used == Found->second.size() ? std::optional<long>(Value) : std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// openHAB's acceptance of an announced USB serial port.
bool OpenhabAccepts(const TServiceEntry& Entry) {
  // Only this type counts, so the `_rfc2217._tcp` entry is never taken, even on the same port.
  if (Entry.Type != "_iostream._tcp") return false;
  const auto Txt = TxtMap(Entry.Txt);
  const auto Stack = Txt.find("gensiostack");
  // A missing gensiostack passes. A present one must be exactly the RFC 2217 stack, which turns
  // away "tcp" on the raw port and "ssl,tcp" on the TLS port.
  if (Stack != Txt.end() && Stack->second != "telnet(rfc2217),tcp") return false;
  // All three ids must read as hex. Only the records of a device with Usb set carry them, so every
  // entry of a plain serial device fails here.
  return HexValue(Txt, "idVendor") && HexValue(Txt, "idProduct") && HexValue(Txt, "bInterfaceNumber");
}

// An FTDI adapter as sysfs shows it, read the way the program reads it.
TUsbDevice AdapterFromSysfs(const TTempDir& Dir) {
  const fs::path Root = Dir.File("sys");
  const fs::path Usb = Root / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
  const fs::path Tty = Usb / "1-2:1.0/ttyUSB0/tty/ttyUSB0";
  fs::create_directories(Tty);
  fs::create_directories(Root / "class/tty");
  fs::create_directory_symlink(fs::relative(Tty, Root / "class/tty"), Root / "class/tty/ttyUSB0");
  // Resolved from the tty folder, "../.." leads to 1-2:1.0/ttyUSB0, the port device under the
  // interface, as a usb-serial adapter shows it.
  fs::create_directory_symlink("../..", Tty / "device");
  // Each value ends in a newline, as sysfs gives it; the expected records below carry none.
  for (const auto& [Name, Value] : {std::pair{"idVendor", "0403"}, {"idProduct", "6001"}, {"serial", "A50285BI"},
                                    {"manufacturer", "FTDI"}, {"product", "FT232R USB UART"}})
    WriteWholeFile((Usb / Name).string(), std::string(Value) + "\n");
  // The interface number lives in the interface folder, not beside the device's ids.
  WriteWholeFile((Usb / "1-2:1.0/bInterfaceNumber").string(), "00\n");
  fs::create_directories(Dir.File("dev"));
  WriteWholeFile(Dir.File("dev/ttyUSB0"), "");
  return ReadUsbDevice(Root.string(), Dir.File("dev/ttyUSB0"));
}

TEST(OpenhabRule, TakesTheRfc2217PortOfAUsbAdapterAndNothingElse) {
  TTempDir Dir;
  // Raw port 2000, RFC 2217 port 2217 and TLS port 2443, as in the AllThree case below.
  TAnnouncement What{"COM1 on studio-pc", 2000, 2217, 2443, AdapterFromSysfs(Dir)};
  ASSERT_TRUE(What.Device.Usb);
  const std::vector<TServiceEntry> Entries = ServiceEntries(What);
  // Four entries: the RFC 2217 port twice (as `_iostream._tcp` and `_rfc2217._tcp`), then the raw
  // and the TLS port.
  ASSERT_EQ(Entries.size(), 4u);
  std::vector<std::string> Taken;
  for (const TServiceEntry& Entry : Entries)
    if (OpenhabAccepts(Entry)) Taken.push_back(Entry.Type + " " + std::to_string(Entry.Port));
  // The raw port speaks no RFC 2217, the TLS port TLS: openHAB would build
  // rfc2217:// URLs for them that fail.
  EXPECT_EQ(Taken, std::vector<std::string>{"_iostream._tcp 2217"});
  // Entries[0] is the `_iostream._tcp` entry on 2217. Its TXT carries the ids and sysfs strings
  // without their newlines, and devicetype serialusb where a device without Usb gets serialdev.
  EXPECT_EQ(TxtMap(Entries[0].Txt), (std::map<std::string, std::string>{{"provider", "quillan"},
                                                                         {"gensiostack", "telnet(rfc2217),tcp"},
                                                                         {"devicetype", "serialusb"},
                                                                         {"idVendor", "0403"},
                                                                         {"idProduct", "6001"},
                                                                         {"serial", "A50285BI"},
                                                                         {"manufacturer", "FTDI"},
                                                                         {"product", "FT232R USB UART"},
                                                                         {"bInterfaceNumber", "00"}}));
}

TEST(OpenhabRule, RefusesADeviceThatIsNoUsbAdapter) {
  // Without a device, no entry carries idVendor, so none is taken whatever its type or stack.
  TAnnouncement What{"COM1 on studio-pc", 2000, 2217, 0, {}};
  for (const TServiceEntry& Entry : ServiceEntries(What)) EXPECT_FALSE(OpenhabAccepts(Entry)) << Entry.Name;
}

struct TEntriesCase {
  const char* Name;
  uint16_t Raw, Rfc2217, Tls;
  std::vector<std::string> Expected;  // "name|type|port|gensiostack"
};

// With an RFC 2217 port, the plain name goes to it and the raw port gets " (raw)". Without one,
// the raw port keeps the plain name. A port of 0 gives no entry, and TLS is always suffixed "
// (TLS)".
const TEntriesCase kEntriesCases[] = {
    {"RawOnly", 2000, 0, 0, {"Bench|_iostream._tcp|2000|tcp"}},
    {"RawAndRfc2217",
     2000,
     2217,
     0,
     {"Bench|_iostream._tcp|2217|telnet(rfc2217),tcp", "Bench|_rfc2217._tcp|2217|telnet(rfc2217),tcp",
      "Bench (raw)|_iostream._tcp|2000|tcp"}},
    {"RawAndTls", 2000, 0, 2443, {"Bench|_iostream._tcp|2000|tcp", "Bench (TLS)|_iostream._tcp|2443|ssl,tcp"}},
    {"AllThree",
     2000,
     2217,
     2443,
     {"Bench|_iostream._tcp|2217|telnet(rfc2217),tcp", "Bench|_rfc2217._tcp|2217|telnet(rfc2217),tcp",
      "Bench (raw)|_iostream._tcp|2000|tcp", "Bench (TLS)|_iostream._tcp|2443|ssl,tcp"}},
};

class EntriesTest : public ::testing::TestWithParam<TEntriesCase> {};

TEST_P(EntriesTest, EachPortOnceUnderANameOfItsOwnPerType) {
  const TEntriesCase& Case = GetParam();
  std::vector<std::string> Got;
  // The empty device has Usb false, so each entry is marked serialdev and carries no ids.
  for (const TServiceEntry& Entry : ServiceEntries({"Bench", Case.Raw, Case.Rfc2217, Case.Tls, {}})) {
    Got.push_back(Entry.Name + "|" + Entry.Type + "|" + std::to_string(Entry.Port) + "|" +
                  TxtMap(Entry.Txt)["gensiostack"]);
    EXPECT_EQ(TxtMap(Entry.Txt)["devicetype"], "serialdev");
    EXPECT_EQ(TxtMap(Entry.Txt).count("idVendor"), 0u);
  }
  EXPECT_EQ(Got, Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(Ports, EntriesTest, ::testing::ValuesIn(kEntriesCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(EntriesNames, SuffixedNamesStayWithinOneLabelWithoutSplittingACharacter) {
  // 60 bytes: 20 three-byte characters.
  std::string Long;
  // A cut that lands inside one of these three-byte characters leaves bytes that are no UTF-8,
  // which IsUtf8 catches. The " (raw)" and " (TLS)" suffixes make the names longer than the 60
  // bytes given.
  for (int I = 0; I < 20; ++I) Long += "\xe2\x82\xac";
  for (const TServiceEntry& Entry : ServiceEntries({Long, 2000, 2217, 2443, {}})) {
    EXPECT_LE(Entry.Name.size(), MaxServiceNameBytes) << Entry.Name;
    EXPECT_TRUE(IsUtf8(Entry.Name)) << Entry.Name;
  }
}

TEST(TxtRecordsForm, IdsInTheirHexFormsAndEveryRecordWithinATxtString) {
  // Ids are padded to their hex width: vendor "403" becomes "0403" and interface "2" becomes "02".
  // The 300-byte serial is cut so that "serial=" and its value fill 255 bytes, 248 of them the
  // value.
  TUsbDevice Device{true, "403", "6001", std::string(300, 's'), "", "Prod", "2", "bad\x01name"};
  const auto Txt = TxtMap(TxtRecords("tcp", Device));
  EXPECT_EQ(Txt.at("idVendor"), "0403");
  EXPECT_EQ(Txt.at("bInterfaceNumber"), "02");
  EXPECT_EQ(Txt.at("serial").size(), 255u - std::string("serial=").size());
  EXPECT_EQ(Txt.count("manufacturer"), 0u);  // empty: left out
  // A product id that is too long, not hex or empty leaves its record out, rather than sending it
  // as it stands.
  for (const auto& Bad : {"04031", "xyz", ""}) {
    Device.IdProduct = Bad;
    EXPECT_EQ(TxtMap(TxtRecords("tcp", Device)).count("idProduct"), 0u) << Bad;
  }
}

struct TNameCase {
  const char* Name;
  std::string Setting;
  std::string Expected;
  bool Problem;
};

// The default is "<item> on <host>". Blanks alone count as absent and raise no problem, while text
// that is no UTF-8, including an overlong form, falls back to the default and reports it. A name
// over 63 bytes is cut and reported; when the cut would split the final two-byte character, that
// character goes whole, leaving 62 bytes.
const TNameCase kNameCases[] = {
    {"AbsentGivesItemOnHost", "", "COM3 on studio-pc", false},
    {"BlanksOnlyGiveTheDefault", " \t ", "COM3 on studio-pc", false},
    {"TakenTrimmed", "  Lab bench 2 ", "Lab bench 2", false},
    {"Utf8Kept", "Pr\xc3\xbc" "fstand", "Pr\xc3\xbc" "fstand", false},
    {"NotUtf8GivesTheDefault", "Pr\xfc" "fstand", "COM3 on studio-pc", true},
    {"OverlongFormIsNoUtf8", "a\xc0\xaf", "COM3 on studio-pc", true},
    {"LongerThanALabelIsCut", std::string(70, 'x'), std::string(63, 'x'), true},
    {"CutBeforeASplitCharacter", std::string(62, 'x') + "\xc3\xa9", std::string(62, 'x'), true},
};

class NameTest : public ::testing::TestWithParam<TNameCase> {};

TEST_P(NameTest, AnnounceNameOrTheDefault) {
  const TNameCase& Case = GetParam();
  std::string Problem;
  EXPECT_EQ(ServiceName(Case.Setting, "COM3", "studio-pc", Problem), Case.Expected);
  // Only whether a problem is reported is checked, not its wording.
  EXPECT_EQ(!Problem.empty(), Case.Problem) << Problem;
}

INSTANTIATE_TEST_SUITE_P(Settings, NameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
