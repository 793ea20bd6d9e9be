#pragma once
// An INI (profile) file with the semantics the settings rely on: section and key
// names are case-insensitive; integers are decimal, or hexadecimal when they
// begin with 0x/0X and are longer than two characters; anything else gives the
// default; a key present with an empty value counts as present; one pair of
// matching quotes around a value is removed; a value longer than
// MaxValueLength characters is refused, never cut: ReadString gives the
// default for it, and ReadSection gives it whole for the caller to refuse
// in words. Writing updates keys in place and keeps every other
// section, key and comment. UpdateFile replaces the file atomically (temporary
// file, then rename), so a failed save leaves the old file whole.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillan {

class TIniFile {
public:
  // The longest value a read takes, quotes removed.
  static constexpr std::size_t MaxValueLength = 2047;

  // Reads FileName if it exists; a missing or unreadable file reads as empty.
  explicit TIniFile(std::string FileName);

  const std::string& FileName() const { return FFileName; }

  bool ValueExists(const std::string& Section, const std::string& Key) const;
  std::string ReadString(const std::string& Section, const std::string& Key,
                         const std::string& Default) const;
  int ReadInteger(const std::string& Section, const std::string& Key, int Default) const;
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;
  // Every key of a section, in file order, as (key, value) pairs with one
  // pair of quotes removed as ReadString does; a key that occurs twice is
  // listed once, with the first value. Values are whole however long: the
  // caller refuses those longer than MaxValueLength.
  std::vector<std::pair<std::string, std::string>> ReadSection(const std::string& Section) const;

  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, int Value);
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);

  // Writes the whole file to a temporary file beside it and renames it over the
  // old one. Throws Exception when that fails; the old file then stays whole.
  void UpdateFile();

private:
  int FindSection(const std::string& Section) const;
  int SectionEnd(int Header) const;
  int FindKey(const std::string& Section, const std::string& Key) const;

  std::string FFileName;
  std::vector<std::string> Lines;  // the file as read, line ends stripped
  bool CrLf = false;               // the file's line end; LF for a new file
};

// What this process last wrote to FileName through UpdateFile (named as the
// TIniFile was); nothing when it wrote nothing there. A settings file the
// program itself wrote while it runs is then not taken for a hand edit.
std::optional<std::string> BytesWrittenByThisProcess(const std::string& FileName);

// Profile-style integer conversion: decimal, or 0x/0X hex longer than two
// characters; false when the text does not convert. The whole text must be
// the number (no blanks, no trailing characters) and fit 32 bits.
bool ProfileToInt(const std::string& Text, int& Value);

}  // namespace quillan
