#include "bridge/patterns.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quillan {

namespace {

// An address as the lists compare it: IPv6 bytes, IPv4 as ::ffff:a.b.c.d.
using TAddress16 = std::array<uint8_t, 16>;

// Text as an address: strict dotted IPv4 (inet_pton: four numbers, no
// shorthand) or IPv6 without scope; false for anything else.
bool ParseAddress(std::string_view Text, TAddress16& Out, bool& IsV4) {
  // Longer than any address text: not one (and keeps the copy small).
  if (Text.size() > 45) return false;
  char Copy[46] = {};
  std::memcpy(Copy, Text.data(), Text.size());
  if (Text.find('\0') != std::string_view::npos) return false;
  in_addr V4{};
  if (::inet_pton(AF_INET, Copy, &V4) == 1) {
    Out = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::memcpy(Out.data() + 12, &V4, 4);
    IsV4 = true;
    return true;
  }
  in6_addr V6{};
  if (::inet_pton(AF_INET6, Copy, &V6) != 1) return false;
  std::memcpy(Out.data(), V6.s6_addr, 16);
  IsV4 = false;
  return true;
}

// The prefix length text of "addr/len": digits without a leading zero.
bool ParseLength(std::string_view Text, unsigned& Bits) {
  if (Text.empty() || Text.size() > 3 || (Text.size() > 1 && Text[0] == '0')) return false;
  Bits = 0;
  for (const char C : Text) {
    if (C < '0' || C > '9') return false;
    Bits = Bits * 10 + unsigned(C - '0');
  }
  return true;
}

// An "addr/len" entry: the address and the bits that count (of 128; an IPv4
// prefix counts the 96 bits of the mapped form's front too).
bool ParsePrefix(std::string_view Text, TAddress16& Address, unsigned& Bits) {
  const size_t Slash = Text.find('/');
  if (Slash == std::string_view::npos) return false;
  bool IsV4 = false;
  if (!ParseAddress(Text.substr(0, Slash), Address, IsV4) || !ParseLength(Text.substr(Slash + 1), Bits)) return false;
  if (Bits > (IsV4 ? 32u : 128u)) return false;
  if (IsV4) Bits += 96;
  return true;
}

bool SamePrefix(const TAddress16& A, const TAddress16& B, unsigned Bits) {
  const unsigned Whole = Bits / 8;
  if (std::memcmp(A.data(), B.data(), Whole) != 0) return false;
  if (Bits % 8 == 0) return true;
  const uint8_t Mask = uint8_t(0xFF00 >> (Bits % 8));
  return (A[Whole] & Mask) == (B[Whole] & Mask);
}

// An entry read as an IPv6 address: a ":" and neither "*" nor "/".
bool IsIpv6Entry(std::string_view Entry, TAddress16& Address) {
  bool IsV4 = false;
  return Entry.find(':') != std::string_view::npos && Entry.find_first_of("*/") == std::string_view::npos &&
         ParseAddress(Entry, Address, IsV4) && !IsV4;
}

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

// Why Head, which holds a "/" at Slash and is no valid prefix entry, can
// never match: its length is out of range for a whole address before it,
// or the suffix is no length, or what stands before it is no address.
std::string SuffixReason(std::string_view Head, size_t Slash) {
  const std::string Suffix(Head.substr(Slash));
  TAddress16 Address;
  bool IsV4 = false;
  if (!ParseAddress(Head.substr(0, Slash), Address, IsV4))
    return "has a network suffix (" + Suffix + ") after no whole address";
  unsigned Bits = 0;
  if (!ParseLength(Head.substr(Slash + 1), Bits))
    return "has a network suffix (" + Suffix + ") that is no prefix length";
  return std::string("has a prefix length above ") + (IsV4 ? "32" : "128") + " (" + Suffix + ")";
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

bool EntryMatches(std::string_view Entry, std::string_view Address) {
  // Most entries are IPv4 text patterns: they hold neither ":" nor "/".
  if (Entry.find_first_of(":/") == std::string_view::npos) return PatternMatches(Entry, Address);
  TAddress16 Wanted, Have;
  unsigned Bits = 0;
  bool IsV4 = false;
  if (ParsePrefix(Entry, Wanted, Bits)) return ParseAddress(Address, Have, IsV4) && SamePrefix(Wanted, Have, Bits);
  if (IsIpv6Entry(Entry, Wanted)) return ParseAddress(Address, Have, IsV4) && Wanted == Have;
  return PatternMatches(Entry, Address);
}

bool ListMatches(const std::vector<std::string>& List, std::string_view Address) {
  for (const std::string& Entry : List)
    if (EntryMatches(Entry, Address)) return true;
  return false;
}

namespace {

// Why a line of a list file is not kept for its length; empty when it is.
std::string LineLengthReason(std::string_view Text) {
  if (Text.size() > MaxListLine)
    return "is longer than " + std::to_string(MaxListLine) + " characters and is ignored";
  if (Text.size() <= MaxTextListLine) return {};
  TAddress16 Address;
  unsigned Bits = 0;
  if (ParsePrefix(Text, Address, Bits) || IsIpv6Entry(Text, Address)) return {};
  // A text pattern that compares IPv6 text: no IPv4 address's text holds a
  // ":", so it means nothing to the addresses the old limit was made for.
  if (Text.substr(0, Text.find('*')).find(':') != std::string_view::npos) return {};
  return "is longer than " + std::to_string(MaxTextListLine) +
         " characters, is no IPv6 address or address prefix, and is ignored";
}

}  // namespace

std::vector<std::string> ListFileLines(std::string_view Bytes, bool Complete) {
  std::vector<std::string> Lines;
  ForEachListLine(Bytes, Complete, [&](size_t, std::string_view Text) {
    if (!Text.empty() && LineLengthReason(Text).empty()) Lines.emplace_back(Text);
  });
  return Lines;
}

std::string UnmatchableReason(std::string_view Pattern) {
  TAddress16 Address;
  unsigned Bits = 0;
  if (ParsePrefix(Pattern, Address, Bits) || IsIpv6Entry(Pattern, Address)) return {};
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
  if (const size_t Slash = Head.find('/'); Slash != std::string_view::npos) return SuffixReason(Head, Slash);
  // The front of an IPv6 text: inet_ntop writes lower-case hex, ":" and, for
  // an embedded IPv4 address, ".".
  const bool Ipv6Text = Head.find(':') != std::string_view::npos;
  for (const char C : Head)
    if (C != '.' && (C < '0' || C > '9') && !(Ipv6Text && (C == ':' || (C >= 'a' && C <= 'f'))))
      return "holds " + CharacterName(static_cast<unsigned char>(C)) + ", which no address does";
  if (Ipv6Text) return Prefix ? std::string() : "is no whole address and has no *";
  return NumbersReason(Head, Prefix);
}

std::vector<TListLineProblem> UnmatchableListLines(std::string_view Bytes) {
  std::vector<TListLineProblem> Problems;
  ForEachListLine(Bytes, true, [&](size_t Number, std::string_view Text) {
    if (Text.empty()) return;
    if (std::string Length = LineLengthReason(Text); !Length.empty()) {
      Problems.push_back({Number, std::string(Text), std::move(Length), true});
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

}  // namespace quillan
