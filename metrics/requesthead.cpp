/*
 * Reads an HTTP request head line by line, ignoring a trailing CR through Trim, and stops at the
 * blank line that ends it. The version comes from the last word of the request line, and close and
 * keep-alive tokens come from any Connection header. KeepsConnectionOpen then combines these
 * flags.
 */
#include "metrics/requesthead.h"

namespace quillan {

namespace {

char Lower(char C) { return C >= 'A' && C <= 'Z' ? char(C - 'A' + 'a') : C; }

bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (Lower(A[I]) != Lower(B[I])) return false;
  return true;
}

std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t' || Text.back() == '\r')) Text.remove_suffix(1);
  return Text;
}

}  // namespace

TRequestHead ReadRequestHead(std::string_view Bytes) {
  TRequestHead Head;
  std::size_t At = 0;
  bool First = true;
  while (At < Bytes.size()) {
    const std::size_t End = Bytes.find('\n', At);
    // A line not yet ended is not read: its last word may still grow.
    if (End == std::string_view::npos) break;
    const std::string_view Line = Trim(Bytes.substr(At, End - At));
    At = End + 1;
    if (First) {
      // Blank lines before the request line are skipped (RFC 9112, 2.2).
      if (Line.empty()) continue;
      First = false;
      // The version is the word after the last space: "GET /metrics HTTP/1.1\r" trims to end in
      // "HTTP/1.1", while "GET /" yields "/" and so counts as HTTP/1.0.
      const std::size_t Space = Line.rfind(' ');
      const std::string_view Version = Space == std::string_view::npos ? std::string_view() : Line.substr(Space + 1);
      Head.Http10 = !SameText(Version, "HTTP/1.1");
      continue;
    }
    if (Line.empty()) {
      Head.Complete = true;
      // Length runs through the LF of the blank line: "GET / HTTP/1.1\r\n\r\n" gives 16 + 2 = 18.
      Head.Length = At;
      return Head;
    }
    const std::size_t Colon = Line.find(':');
    // Other headers are skipped; several Connection headers all add their options.
    if (Colon == std::string_view::npos || !SameText(Trim(Line.substr(0, Colon)), "connection")) continue;
    std::string_view Options = Line.substr(Colon + 1);
    while (!Options.empty()) {
      const std::size_t Comma = Options.find(',');
      const std::string_view Option = Trim(Options.substr(0, Comma));
      if (SameText(Option, "close")) Head.ConnectionClose = true;
      if (SameText(Option, "keep-alive")) Head.ConnectionKeepAlive = true;
      if (Comma == std::string_view::npos) break;
      Options.remove_prefix(Comma + 1);
    }
  }
  return Head;
}

bool KeepsConnectionOpen(const TRequestHead& Head) {
  // When both close and keep-alive are listed, close wins.
  if (Head.ConnectionClose) return false;
  return !Head.Http10 || Head.ConnectionKeepAlive;
}

}  // namespace quillan
