#include "bridge/patterns.h"

#include <algorithm>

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
  constexpr char CtrlZ = '\x1A';
  const size_t End = std::min(Bytes.find(CtrlZ), Bytes.size());
  std::vector<std::string> Lines;
  size_t Pos = 0;
  while (Pos < End) {
    const size_t Stop = std::min(Bytes.find_first_of("\r\n", Pos), End);
    const std::string_view Text = Bytes.substr(Pos, Stop - Pos);
    // A cut-short read keeps only lines whose text end (CR, LF or Ctrl-Z) arrived.
    if (!Complete && Stop == End && End == Bytes.size()) break;
    // The line's end: LF directly, or a CR and everything up to the next LF.
    size_t Next = Stop;
    if (Next < End && Bytes[Next] == '\r') Next = std::min(Bytes.find('\n', Next), End);
    if (!Text.empty() && Text.size() <= MaxListLine) Lines.emplace_back(Text);
    Pos = Next < End ? Next + 1 : End;
  }
  return Lines;
}
