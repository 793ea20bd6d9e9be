// One source for the settings: every key of [General] that the program reads
// (found in its own source, so a key added anywhere in app/ is found) is
// described in the help text (packaging/quillan.txt), the man page's
// SETTINGS section (packaging/quillan.1) and the settings table
// (docs/settings.md), with the same limits: a list key's positions, a port
// key's range.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/constants.h"
#include "bridge/settingsmap.h"

using namespace quillan;

namespace {

const std::string Source = QUILLAN_SOURCE_DIR;

int ItemCount(TChoiceList List) { return static_cast<int>(ChoiceItems(List).size()); }

std::string ReadText(const std::string& Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Result.push_back(Line);
  return Result;
}

// "Top, Left" -> {"Top", "Left"}; blanks and backticks dropped.
std::vector<std::string> KeyNames(const std::string& Text) {
  std::vector<std::string> Names;
  std::string Name;
  for (char C : Text + ",") {
    if (C == ',') {
      if (!Name.empty()) Names.push_back(Name);
      Name.clear();
    } else if (C != ' ' && C != '`') {
      Name += C;
    }
  }
  return Names;
}

// The keys the program reads from [General]: the rows of the settings
// table ({"Key", K::...}), keys read by name (General, "Key") and keys read
// through a helper that takes the file (Ini, "Key").
std::set<std::string> KeysTheProgramReads() {
  const std::regex Patterns[] = {std::regex(R"re(\{"([A-Za-z0-9]+)",\s*K::)re"),
                                 std::regex(R"re(\(\s*General\s*,\s*"([A-Za-z0-9]+)")re"),
                                 std::regex(R"re(\(\s*Ini\s*,\s*"([A-Za-z0-9]+)")re")};
  std::set<std::string> Keys;
  for (const auto& Entry : std::filesystem::directory_iterator(Source + "/app")) {
    if (Entry.path().extension() != ".cpp") continue;
    const std::string Text = ReadText(Entry.path().string());
    for (const std::regex& Pattern : Patterns)
      for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Pattern); It != std::sregex_iterator(); ++It)
        Keys.insert((*It)[1]);
  }
  return Keys;
}

using TEntries = std::map<std::string, std::string>;  // key -> the text that describes it

void AddEntry(TEntries& Entries, const std::vector<std::string>& Keys, const std::string& Text) {
  for (const std::string& Key : Keys) Entries[Key] += Text + "\n";
}

// The settings table: rows whose first cell names keys in backticks.
TEntries TableEntries(const std::string& Text) {
  TEntries Entries;
  for (const std::string& Line : Lines(Text)) {
    if (Line.rfind("| `", 0) != 0) continue;
    const size_t End = Line.find(" |", 2);
    if (End == std::string::npos) continue;
    AddEntry(Entries, KeyNames(Line.substr(2, End - 2)), Line);
  }
  return Entries;
}

// The man page's SETTINGS section: ".TP", ".B Keys", then the description.
TEntries ManEntries(const std::string& Text) {
  TEntries Entries;
  bool InSettings = false;
  std::vector<std::string> Current;
  std::string Description;
  const auto Flush = [&] {
    AddEntry(Entries, Current, Description);
    Current.clear();
    Description.clear();
  };
  std::string Previous;
  for (const std::string& Line : Lines(Text)) {
    if (Line.rfind(".SH", 0) == 0) {
      Flush();
      InSettings = Line == ".SH SETTINGS";
    } else if (InSettings && Line == ".TP") {
      Flush();
    } else if (InSettings && Previous == ".TP" && Line.rfind(".B ", 0) == 0) {
      Current = KeyNames(Line.substr(3));
    } else if (InSettings) {
      Description += Line + "\n";
    }
    Previous = Line;
  }
  Flush();
  return Entries;
}

// The help text's table of keys: "  Keys  description", the keys in the
// first column (continued on a line of their own), the description going
// on in lines indented further.
TEntries HelpEntries(const std::string& Text) {
  TEntries Entries;
  std::vector<std::string> Current;
  bool InTable = false;
  for (const std::string& Line : Lines(Text)) {
    if (Line.rfind("The keys of [General]", 0) == 0) InTable = true;
    if (!InTable) continue;
    const bool KeyColumn = Line.size() > 2 && Line.compare(0, 2, "  ") == 0 && std::isupper((unsigned char)Line[2]);
    if (KeyColumn) {
      const size_t Gap = Line.find("  ", 2);
      const std::vector<std::string> Keys = KeyNames(Line.substr(2, Gap == std::string::npos ? std::string::npos : Gap - 2));
      // A line of keys alone continues the keys of the line before.
      if (Gap == std::string::npos && !Current.empty()) Current.insert(Current.end(), Keys.begin(), Keys.end());
      else Current = Keys;
      AddEntry(Entries, Current, Line);
    } else if (Line.size() > 4 && Line.compare(0, 4, "    ") == 0 && !Current.empty()) {
      AddEntry(Entries, Current, Line);
    } else if (Line.empty() && !Entries.empty()) {
      break;
    }
  }
  return Entries;
}

struct TDocument {
  const char* Name;
  TEntries Entries;
};

std::vector<TDocument> Documents() {
  return {{"packaging/quillan.txt (the help text)", HelpEntries(ReadText(Source + "/packaging/quillan.txt"))},
          {"packaging/quillan.1 (SETTINGS)", ManEntries(ReadText(Source + "/packaging/quillan.1"))},
          {"docs/settings.md (the settings table)", TableEntries(ReadText(Source + "/docs/settings.md"))}};
}

TEST(SettingsDocs, EveryKeyTheProgramReadsIsDescribedInAllThree) {
  const std::set<std::string> Keys = KeysTheProgramReads();
  // The finder itself works: keys of every kind of reading are among them.
  for (const char* Known : {"Top", "Baudrate", "File", "Bind", "RFC2217Port", "TLSKey", "Metrics"})
    EXPECT_EQ(Keys.count(Known), 1u) << Known;
  for (const TDocument& Document : Documents()) {
    EXPECT_GT(Document.Entries.size(), 10u) << Document.Name << " has no table of keys that this test can read";
    for (const std::string& Key : Keys) EXPECT_EQ(Document.Entries.count(Key), 1u) << Key << " is missing in " << Document.Name;
    for (const auto& [Key, Text] : Document.Entries)
      EXPECT_EQ(Keys.count(Key), 1u) << Document.Name << " describes " << Key << ", which the program does not read";
  }
}

TEST(SettingsDocs, ListAndPortLimitsAreTheSameInAllThree) {
  std::map<std::string, std::string> Limits = {
      {"Baudrate", "0 to " + std::to_string(ItemCount(TChoiceList::Baudrate) - 1)},
      {"Parity", "0 to " + std::to_string(ItemCount(TChoiceList::Parity) - 1)},
      {"Databits", "0 to " + std::to_string(ItemCount(TChoiceList::Databits) - 1)},
      {"Stopbits", "0 to " + std::to_string(ItemCount(TChoiceList::Stopbits) - 1)},
      {"FlowControl", "0 to " + std::to_string(ItemCount(TChoiceList::FlowControl) - 1)},
      {"TDMA", "0 to " + std::to_string(ItemCount(TChoiceList::Tdma) - 1)},
      {"TXBuffer", "0 to " + std::to_string(ItemCount(TChoiceList::TxBufferSize) - 1)},
      {"COMPort", "0 to " + std::to_string(ComPortCount - 1)},
  };
  for (const char* Port : {"Port", "RFC2217Port", "TLSPort"}) Limits[Port] = "1 to 65535";
  for (const TDocument& Document : Documents())
    for (const auto& [Key, Limit] : Limits) {
      const auto Entry = Document.Entries.find(Key);
      ASSERT_NE(Entry, Document.Entries.end()) << Key << " in " << Document.Name;
      EXPECT_NE(Entry->second.find(Limit), std::string::npos)
          << Document.Name << " does not give " << Key << " as " << Limit << ":\n" << Entry->second;
    }
}

}  // namespace
