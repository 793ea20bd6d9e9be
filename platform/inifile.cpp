#include "platform/inifile.h"

#include "platform/application.h"
#include "platform/readfile.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillan {

// The file is kept as its list of lines, exactly as read; a read parses the
// lines it needs and a write edits only the one line it concerns, so comments,
// blank lines, unknown sections and keys and the order of everything survive a
// save unchanged.
//
// Line syntax (hand-edited files written by other tools read the same way):
//   - leading and trailing blanks of a line are ignored;
//   - a line that starts with ';' is a comment;
//   - a line that starts with '[' and has a ']' is a section header; the name
//     is the text between '[' and the last ']', blanks around it ignored;
//   - any other line with a '=' is a key: the name before the first '=' and
//     the value after it, each without surrounding blanks;
//   - anything else is kept but means nothing.
// Names compare case-insensitively (ASCII letters; other bytes exactly). When a
// section or a key occurs twice, the first one counts, for reading and for
// writing.
//
// Line ends: LF and CR LF files are both read. A save writes every line with
// the file's own line end (that of its first line), and with LF for a new
// file, the native form of this system.
//
// Bytes are 8-bit and never converted; a UTF-8 byte-order mark at the start of
// the file is skipped when parsing and kept on save.

namespace {

bool IsBlank(char C) {
  // Space, tab, CR, vertical tab, form feed and the end-of-file mark (Ctrl-Z)
  // that some editors leave count as blanks, so such a line still reads as
  // the key or section it shows.
  return C == ' ' || C == '\t' || C == '\r' || C == '\v' || C == '\f' || C == '\x1a';
}

std::string Trim(const std::string& Text) {
  std::size_t First = 0;
  std::size_t Last = Text.size();
  while (First < Last && IsBlank(Text[First])) ++First;
  while (Last > First && IsBlank(Text[Last - 1])) --Last;
  return Text.substr(First, Last - First);
}

char FoldAscii(char C) { return (C >= 'A' && C <= 'Z') ? char(C - 'A' + 'a') : C; }

bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (FoldAscii(A[I]) != FoldAscii(B[I])) return false;
  return true;
}

const std::string Bom = "\xEF\xBB\xBF";

// What one line of the file is.
struct TLine {
  enum TKind { Other, Section, Key } Kind = Other;
  std::string Name;   // section or key name, trimmed
  std::string Value;  // key value, trimmed, as it stands in the file
};

TLine ParseLine(const std::string& Raw, bool First) {
  std::string Text = (First && Raw.compare(0, Bom.size(), Bom) == 0) ? Raw.substr(Bom.size()) : Raw;
  Text = Trim(Text);
  TLine Line;
  if (Text.empty() || Text[0] == ';') return Line;
  if (Text[0] == '[') {
    const std::size_t Close = Text.rfind(']');
    if (Close != std::string::npos) {
      Line.Kind = TLine::Section;
      Line.Name = Trim(Text.substr(1, Close - 1));
    }
    return Line;
  }
  const std::size_t Equals = Text.find('=');
  if (Equals == std::string::npos) return Line;
  Line.Kind = TLine::Key;
  Line.Name = Trim(Text.substr(0, Equals));
  Line.Value = Trim(Text.substr(Equals + 1));
  return Line;
}

// The value as a read returns it: one pair of matching quotes (" or ')
// around the whole value removed. Never cut: a cut value could name another
// device or file than the one meant.
std::string ReadableValue(const std::string& Value) {
  std::string Text = Value;
  if (Text.size() >= 2 && (Text.front() == '"' || Text.front() == '\'') && Text.back() == Text.front())
    Text = Text.substr(1, Text.size() - 2);
  return Text;
}

// A value is written on one line; a line break inside it would end the value
// there and turn the rest into lines of its own, so the value ends at the
// first line break.
std::string OneLine(const std::string& Value) {
  return Value.substr(0, Value.find_first_of("\r\n"));
}

[[noreturn]] void SaveFailed(const std::string& Path, int Error) {
  throw Exception("Cannot write " + Path + ": " + std::strerror(Error));
}

// Replaces the file at Path by Bytes so that Path at every moment holds either
// the old or the new content whole: the bytes go to a temporary file in the
// same folder, are flushed to disk, and the temporary file is then renamed
// over Path. A symbolic link is followed, so the link stays and its target is
// replaced. The new file gets the old one's permissions (and owner, where
// allowed); a new file gets 0666 less the umask. Throws Exception on failure,
// after removing the temporary file.
void ReplaceFile(const std::string& Path, const std::string& Bytes) {
  std::string Target = Path;
  if (char* Real = realpath(Path.c_str(), nullptr)) {
    Target = Real;
    std::free(Real);
  }
  const std::size_t Slash = Target.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "./" : Target.substr(0, Slash + 1);
  const std::string Base = Slash == std::string::npos ? Target : Target.substr(Slash + 1);

  std::string Temporary = Folder + "." + Base + ".XXXXXX";
  const int Fd = mkostemp(Temporary.data(), O_CLOEXEC);
  if (Fd < 0) SaveFailed(Path, errno);

  int Error = 0;
  struct stat Old {};
  if (stat(Target.c_str(), &Old) == 0 && S_ISREG(Old.st_mode)) {
    if (fchmod(Fd, Old.st_mode & 07777) != 0) Error = errno;
    [[maybe_unused]] const int Owned = fchown(Fd, Old.st_uid, Old.st_gid);
  } else {
    const mode_t Mask = umask(0);
    umask(Mask);
    if (fchmod(Fd, 0666 & ~Mask) != 0) Error = errno;
  }
  std::size_t Done = 0;
  while (Error == 0 && Done < Bytes.size()) {
    const ssize_t Put = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (Put > 0) Done += std::size_t(Put);
    else if (Put < 0 && errno != EINTR) Error = errno;
    else if (Put == 0) Error = EIO;
  }
  if (Error == 0 && fsync(Fd) != 0) Error = errno;
  if (close(Fd) != 0 && Error == 0) Error = errno;
  if (Error == 0 && rename(Temporary.c_str(), Target.c_str()) != 0) Error = errno;
  if (Error != 0) {
    unlink(Temporary.c_str());
    SaveFailed(Path, Error);
  }
  // The rename itself reaches the disk with the folder.
  const int FolderFd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FolderFd >= 0) {
    fsync(FolderFd);
    close(FolderFd);
  }
}

}  // namespace

bool ProfileToInt(const std::string& Text, int& Value) {
  // The whole text must convert: "12abc", " 12" inside the value or an empty
  // text do not. Decimal takes an optional sign and must fit 32 bits. The 0x
  // form takes one to eight hex digits and no sign; like any 32-bit hex
  // notation it gives the bit pattern, so 0xFFFFFFFF is -1.
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    if (Text.size() - 2 > 8) return false;
    std::uint32_t Result = 0;
    for (std::size_t I = 2; I < Text.size(); ++I) {
      const char C = Text[I];
      int Digit;
      if (C >= '0' && C <= '9') Digit = C - '0';
      else if (C >= 'a' && C <= 'f') Digit = C - 'a' + 10;
      else if (C >= 'A' && C <= 'F') Digit = C - 'A' + 10;
      else return false;
      Result = Result * 16 + std::uint32_t(Digit);
    }
    Value = int(std::int32_t(Result));
    return true;
  }
  std::size_t I = 0;
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '+' || Text[I] == '-')) Negative = Text[I++] == '-';
  if (I == Text.size()) return false;
  std::int64_t Result = 0;
  for (; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C < '0' || C > '9') return false;
    Result = Result * 10 + (C - '0');
    if (Result > std::int64_t(INT32_MAX) + 1) return false;
  }
  if (Negative) Result = -Result;
  if (Result > INT32_MAX || Result < INT32_MIN) return false;
  Value = int(Result);
  return true;
}

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {
  // A file that cannot be read whole (a folder, no permission, a read error
  // half-way) counts as empty.
  bool Complete = false;
  std::string Bytes = ReadFileBytes(FFileName, Complete);
  if (!Complete) Bytes.clear();
  std::size_t Start = 0;
  bool EndSeen = false;
  while (Start < Bytes.size()) {
    std::size_t End = Bytes.find('\n', Start);
    const bool LastLine = End == std::string::npos;
    if (LastLine) End = Bytes.size();
    std::string Line = Bytes.substr(Start, End - Start);
    const bool HasCr = !Line.empty() && Line.back() == '\r';
    if (HasCr) Line.pop_back();
    if (!LastLine && !EndSeen) {
      CrLf = HasCr;
      EndSeen = true;
    }
    Lines.push_back(std::move(Line));
    Start = End + 1;
  }
}

// Index of the first header line of Section, or -1. Lines before the first
// header belong to no section and are only kept.
int TIniFile::FindSection(const std::string& Section) const {
  const std::string Name = Trim(Section);
  for (std::size_t I = 0; I < Lines.size(); ++I) {
    const TLine Line = ParseLine(Lines[I], I == 0);
    if (Line.Kind == TLine::Section && SameName(Line.Name, Name)) return int(I);
  }
  return -1;
}

// One past the last line of the section whose header is at Header.
int TIniFile::SectionEnd(int Header) const {
  for (std::size_t I = std::size_t(Header) + 1; I < Lines.size(); ++I)
    if (ParseLine(Lines[I], false).Kind == TLine::Section) return int(I);
  return int(Lines.size());
}

int TIniFile::FindKey(const std::string& Section, const std::string& Key) const {
  const int Header = FindSection(Section);
  if (Header < 0) return -1;
  const std::string Name = Trim(Key);
  const int End = SectionEnd(Header);
  for (int I = Header + 1; I < End; ++I) {
    const TLine Line = ParseLine(Lines[I], false);
    if (Line.Kind == TLine::Key && SameName(Line.Name, Name)) return I;
  }
  return -1;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
  return FindKey(Section, Key) >= 0;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key,
                                 const std::string& Default) const {
  const int Index = FindKey(Section, Key);
  if (Index < 0) return Default;
  std::string Value = ReadableValue(ParseLine(Lines[Index], Index == 0).Value);
  return Value.size() > MaxValueLength ? Default : Value;
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int Default) const {
  int Value;
  return ProfileToInt(ReadString(Section, Key, ""), Value) ? Value : Default;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSection(
    const std::string& Section) const {
  std::vector<std::pair<std::string, std::string>> Result;
  const int Header = FindSection(Section);
  if (Header < 0) return Result;
  const int End = SectionEnd(Header);
  for (int I = Header + 1; I < End; ++I) {
    const TLine Line = ParseLine(Lines[I], false);
    if (Line.Kind != TLine::Key) continue;
    bool Seen = false;
    for (const auto& Entry : Result) Seen = Seen || SameName(Entry.first, Line.Name);
    if (!Seen) Result.emplace_back(Line.Name, ReadableValue(Line.Value));
  }
  return Result;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key,
                           const std::string& Value) {
  const std::string SectionName = Trim(Section);
  const std::string KeyName = Trim(Key);
  const std::string Text = OneLine(Value);
  const int Index = FindKey(SectionName, KeyName);
  if (Index >= 0) {
    // In place, under the name as the file spells it. A key line always
    // follows a header, so it is never the first line with its byte-order mark.
    Lines[Index] = ParseLine(Lines[Index], false).Name + "=" + Text;
    return;
  }
  const int Header = FindSection(SectionName);
  if (Header < 0) {
    if (!Lines.empty() && !Trim(Lines.back()).empty()) Lines.emplace_back();
    Lines.push_back("[" + SectionName + "]");
    Lines.push_back(KeyName + "=" + Text);
    return;
  }
  // After the section's last key, so that blank lines and comments that lead
  // into the next section stay where they are.
  int After = Header;
  const int End = SectionEnd(Header);
  for (int I = Header + 1; I < End; ++I)
    if (ParseLine(Lines[I], false).Kind == TLine::Key) After = I;
  Lines.insert(Lines.begin() + After + 1, KeyName + "=" + Text);
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  WriteString(Section, Key, Value ? "1" : "0");
}

namespace {

// Path -> the bytes this process last wrote there. One thread writes.
std::map<std::string, std::string>& WrittenFiles() {
  static std::map<std::string, std::string> Files;
  return Files;
}

}  // namespace

void TIniFile::UpdateFile() {
  std::string Bytes;
  const char* LineEnd = CrLf ? "\r\n" : "\n";
  for (const std::string& Line : Lines) Bytes += Line + LineEnd;
  ReplaceFile(FFileName, Bytes);
  WrittenFiles()[FFileName] = std::move(Bytes);
}

std::optional<std::string> BytesWrittenByThisProcess(const std::string& FileName) {
  const auto Found = WrittenFiles().find(FileName);
  if (Found == WrittenFiles().end()) return std::nullopt;
  return Found->second;
}

}  // namespace quillan
