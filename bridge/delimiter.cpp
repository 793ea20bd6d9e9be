/*
 * Reads a delimiter written in C escapes into its bytes, writes bytes back as escapes for
 * messages, and finds where a gathered buffer is cut. ParseDelimiter yields the bytes that
 * DelimitedCut then searches for, and DelimiterText turns the same bytes back into text.
 */
#include "bridge/delimiter.h"

#include <algorithm>

namespace quillan {

namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

bool OctalDigit(char C) { return C >= '0' && C <= '7'; }

// Zero means no named escape, so \0 is not listed here and reaches the octal branch instead.
char NamedEscape(char C) {
  switch (C) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'v': return '\v';
    case 'e': return '\x1b';
    case '"': return '"';
    case '\'': return '\'';
    case '?': return '?';
    default: return 0;
  }
}

std::string_view Trimmed(std::string_view Text) {
  const auto Blank = [](char C) { return C == ' ' || C == '\t'; };
  while (!Text.empty() && Blank(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && Blank(Text.back())) Text.remove_suffix(1);
  return Text;
}

}  // namespace

bool ParseDelimiter(std::string_view Text, std::string& Bytes, std::string& Problem) {
  Bytes.clear();
  Problem.clear();
  Text = Trimmed(Text);
  std::string Out;
  for (size_t I = 0; I < Text.size();) {
    const char C = Text[I];
    if (C != '\\') {
      Out += C;
      ++I;
    } else if (I + 1 == Text.size()) {
      Problem = "it ends in a lone backslash (write \\\\ for a backslash)";
      return false;
    } else if (const char Named = NamedEscape(Text[I + 1]); Named != 0) {
      Out += Named;
      I += 2;
    } else if (Text[I + 1] == 'x') {
      // At most two hex digits are read: \x414 gives byte 0x41 followed by the character 4.
      size_t J = I + 2;
      int Value = 0;
      while (J < Text.size() && J < I + 4 && HexDigit(Text[J]) >= 0) Value = Value * 16 + HexDigit(Text[J++]);
      if (J == I + 2) {
        Problem = "\\x is not followed by a hexadecimal digit (write \\x03 for byte 3)";
        return false;
      }
      Out += static_cast<char>(Value);
      I = J;
    } else if (OctalDigit(Text[I + 1])) {
      // Up to three octal digits are read, so \101 gives byte 65 and \1019 gives 65 followed by
      // the character 9.
      size_t J = I + 1;
      int Value = 0;
      while (J < Text.size() && J < I + 4 && OctalDigit(Text[J])) Value = Value * 8 + (Text[J++] - '0');
      // Three octal digits can reach \777, so values above one byte, such as \400 (256), are
      // refused.
      if (Value > 0377) {
        Problem = "the octal escape \\" + std::string(Text.substr(I + 1, J - I - 1)) + " is above \\377";
        return false;
      }
      Out += static_cast<char>(Value);
      I = J;
    } else {
      Problem = "\\" + std::string(1, Text[I + 1]) +
                " is no escape (known: \\n \\r \\t \\\\ \\a \\b \\f \\v \\e \\0, \\xHH, octal \\NNN)";
      return false;
    }
    // Checked after every byte added, so an overlong text fails as soon as it passes the limit.
    if (Out.size() > MaxDelimiterBytes) {
      Problem = "it is longer than " + std::to_string(MaxDelimiterBytes) + " bytes";
      return false;
    }
  }
  Bytes = std::move(Out);
  return true;
}

std::string DelimiterText(std::string_view Bytes) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string Text;
  for (const char C : Bytes) {
    const auto U = static_cast<unsigned char>(C);
    // The blank (0x20) falls through to the \xHH form, since ParseDelimiter trims bare blanks at
    // both ends.
    if (C == '\r') Text += "\\r";
    else if (C == '\n') Text += "\\n";
    else if (C == '\t') Text += "\\t";
    else if (C == '\\') Text += "\\\\";
    else if (U > 0x20 && U < 0x7f) Text += C;
    else Text += std::string("\\x") + Hex[U >> 4] + Hex[U & 15];
  }
  return Text;
}

size_t DelimitedCut(std::string_view Buffer, size_t SearchFrom, std::string_view Delimiter, size_t Limit) {
  if (Delimiter.empty()) return 0;
  const size_t Back = Delimiter.size() - 1;
  const size_t From = std::min(SearchFrom, Buffer.size());
  // Starting Back bytes early finds a delimiter whose first bytes arrived before SearchFrom: with
  // \r\n and SearchFrom 10, the search starts at 9 and finds a \r at 9 followed by \n.
  const size_t Start = From > Back ? From - Back : 0;
  const size_t Found = Buffer.find(Delimiter, Start);
  const size_t Through = Found == std::string_view::npos ? 0 : Found + Delimiter.size();
  // Limit wins only when no delimiter ends within it: with Limit 1024 and 1500 bytes, a delimiter
  // ending at 1100 gives 1024, and one ending at 500 gives 500.
  if (Limit > 0 && Buffer.size() >= Limit && (Through == 0 || Through > Limit)) return Limit;
  return Through;
}

}  // namespace quillan
