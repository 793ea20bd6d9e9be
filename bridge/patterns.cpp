#include "bridge/patterns.h"

#include <algorithm>
#include <cstdio>

namespace {

// Calls Visit(Number, Text) for each line of a list file's bytes, as the list
// reads them: a line ends with LF or CR LF; its text ends at its first CR or
// LF and anything between a CR and the next LF is skipped; a Ctrl-Z (0x1A)
// ends the file. Each line takes exactly one LF, so Number (from 1) is the
// line an editor shows. With Complete false the last line is skipped unless
// its line end was read.
template <class F>
void ForEachListLine(std::string_view Bytes, bool Complete, F&& Visit) {
  constexpr char CtrlZ = '\x1A';
  const size_t End = std::min(Bytes.find(CtrlZ), Bytes.size());
  size_t Pos = 0;
  for (size_t Number = 1; Pos < End; ++Number) {
    const size_t Stop = std::min(Bytes.find_first_of("\r\n", Pos), End);
    // A cut-short read keeps only lines whose text end (CR, LF or Ctrl-Z) arrived.
    if (!Complete && Stop == End && End == Bytes.size()) break;
    // The line's end: LF directly, or a CR and everything up to the next LF.
    size_t Next = Stop;
    if (Next < End && Bytes[Next] == '\r') Next = std::min(Bytes.find('\n', Next), End);
    Visit(Number, Bytes.substr(Pos, Stop - Pos));
    Pos = Next < End ? Next + 1 : End;
  }
}

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

const char* BlankName(char C) { return C == ' ' ? "space" : "tab"; }

// A character that cannot stand in an address, as a reason names it.
std::string CharacterName(unsigned char C) {
  if (C == ' ') return "a space";
  if (C == '\t') return "a tab";
  char Text[16];
  if (C >= 0x20 && C < 0x7f) std::snprintf(Text, sizeof Text, "\"%c\"", C);
  else std::snprintf(Text, sizeof Text, "byte 0x%02X", C);
  return Text;
}

// The numbers of an address text or of the front of one, between its dots.
std::vector<std::string_view> DottedNumbers(std::string_view Text) {
  std::vector<std::string_view> Numbers;
  size_t From = 0;
  for (size_t Dot; (Dot = Text.find('.', From)) != std::string_view::npos; From = Dot + 1)
    Numbers.push_back(Text.substr(From, Dot - From));
  Numbers.push_back(Text.substr(From));
  return Numbers;
}

// Why the digits and dots of Head cannot be an address (Prefix false) or the
// front of one (Prefix true); empty when they can.
std::string NumbersReason(std::string_view Head, bool Prefix) {
  const std::vector<std::string_view> Numbers = DottedNumbers(Head);
  if (Numbers.size() > 4) return "has more than four numbers";
  for (size_t I = 0; I < Numbers.size(); ++I) {
    const std::string_view Number = Numbers[I];
    const bool Last = I + 1 == Numbers.size();
    // A prefix may stop right after a dot; the number then follows in the address.
    if (Number.empty()) {
      if (Last) break;
      return "has an empty number";
    }
    if (Number.size() > 1 && Number[0] == '0') return "has a number with a leading zero (" + std::string(Number) + ")";
    if (Number.size() > 3 || std::stoi(std::string(Number)) > 255)
      return "has a number above 255 (" + std::string(Number) + ")";
  }
  if (!Prefix && (Numbers.size() < 4 || Numbers.back().empty())) return "is no whole address and has no *";
  return {};
}

}  // namespace

bool PatternMatches(std::string_view Pattern, std::string_view Address) {
  const size_t Star = Pattern.find('*');
  if (Star == std::string_view::npos) return Pattern == Address;
  return Address.size() >= Star && Address.compare(0, Star, Pattern.substr(0, Star)) == 0;
}

bool InList(const std::vector<std::string>& List, std::string_view Address) {
  for (const std::string& Pattern : List)
    if (PatternMatches(Pattern, Address)) return true;
  return false;
}

std::vector<std::string> ListFileLines(std::string_view Bytes, bool Complete) {
  std::vector<std::string> Lines;
  ForEachListLine(Bytes, Complete, [&](size_t, std::string_view Text) {
    if (!Text.empty() && Text.size() <= MaxListLine) Lines.emplace_back(Text);
  });
  return Lines;
}

std::string UnmatchableReason(std::string_view Pattern) {
  const size_t Star = Pattern.find('*');
  const bool Prefix = Star != std::string_view::npos;
  // Everything from the first "*" on is ignored by the matching.
  const std::string_view Head = Pattern.substr(0, Star);
  if (Head.starts_with("\xEF\xBB\xBF")) return "starts with a byte order mark";
  if (Head.find('\0') != std::string_view::npos) return "holds a zero byte";
  if (Head.empty()) return {};
  if (IsBlank(Head.front())) return std::string("has a leading ") + BlankName(Head.front());
  if (IsBlank(Head.back()))
    return Prefix ? std::string("has a ") + BlankName(Head.back()) + " before its *"
                  : std::string("has a trailing ") + BlankName(Head.back());
  if (const size_t Slash = Head.find('/'); Slash != std::string_view::npos)
    return "has a network suffix (" + std::string(Head.substr(Slash)) + ")";
  for (const char C : Head)
    if (C != '.' && (C < '0' || C > '9'))
      return "holds " + CharacterName(static_cast<unsigned char>(C)) + ", which no address does";
  return NumbersReason(Head, Prefix);
}

std::vector<TListLineProblem> UnmatchableListLines(std::string_view Bytes) {
  std::vector<TListLineProblem> Problems;
  ForEachListLine(Bytes, true, [&](size_t Number, std::string_view Text) {
    if (Text.empty()) return;
    if (Text.size() > MaxListLine) {
      Problems.push_back({Number, std::string(Text), "is longer than 15 characters and is ignored", true});
      return;
    }
    std::string Reason = UnmatchableReason(Text);
    if (!Reason.empty()) Problems.push_back({Number, std::string(Text), std::move(Reason), false});
  });
  return Problems;
}

std::string DescribeListProblem(const std::string& Path, const TListLineProblem& Problem) {
  constexpr size_t Shown = 40;
  std::string Quoted = "\"";
  for (size_t I = 0; I < Problem.Text.size() && I < Shown; ++I) {
    const unsigned char C = static_cast<unsigned char>(Problem.Text[I]);
    char Escaped[8];
    if (C == '"' || C == '\\') {
      Quoted += '\\';
      Quoted += static_cast<char>(C);
    } else if (C == '\t') {
      Quoted += "\\t";
    } else if (C < 0x20 || C > 0x7e) {
      std::snprintf(Escaped, sizeof Escaped, "\\x%02X", C);
      Quoted += Escaped;
    } else {
      Quoted += static_cast<char>(C);
    }
  }
  Quoted += Problem.Text.size() > Shown ? "...\"" : "\"";
  return Path + " line " + std::to_string(Problem.Line) + ": " + Quoted + " " + Problem.Reason +
         (Problem.Ignored ? "" : " and can never match an address");
}
