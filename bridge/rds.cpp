#include "bridge/rds.h"

namespace quillan {

namespace {

char Upper(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C; }

// Whether the Length bytes before End spell Word (upper case) in any case.
bool EndsWith(std::string_view Text, size_t End, const char* Word, size_t Length) {
  if (End < Length) return false;
  for (size_t I = 0; I < Length; ++I)
    if (Upper(Text[End - Length + I]) != Word[I]) return false;
  return true;
}

}  // namespace

// Every marker either ends with "=" or begins with "*", so one pass that stops
// at those two characters finds them all. A marker of the long group decides
// at once; one of the short group only when no long one follows.
int RdsInterval(std::string_view Chunk, int Default) {
  bool Short = false;
  for (size_t I = 0; I < Chunk.size(); ++I) {
    const char C = Chunk[I];
    if (C == '=') {
      // "PS=" also covers "TPS=" and "DPS="; "DPS1=" and "DPS2=" end in a digit.
      if (EndsWith(Chunk, I, "PS", 2) || EndsWith(Chunk, I, "DPS1", 4) || EndsWith(Chunk, I, "DPS2", 4) ||
          EndsWith(Chunk, I, "TEXT", 4))
        return RdsLongInterval;
      if (EndsWith(Chunk, I, "G", 1) || EndsWith(Chunk, I, "H", 1)) Short = true;
    } else if (C == '*' && !Short) {
      const size_t After = I + 4;
      if (After <= Chunk.size() &&
          (EndsWith(Chunk, After, "ALL", 3) || EndsWith(Chunk, After, "DPS", 3) || EndsWith(Chunk, After, "EON", 3) ||
           EndsWith(Chunk, After, "MSG", 3)))
        Short = true;
    }
  }
  return Short ? RdsShortInterval : Default;
}

}  // namespace quillan
