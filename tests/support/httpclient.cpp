/*
 * Builds raw HTTP/1.1 requests, sends them over a TLoopbackPeer and turns the bytes that come back
 * into a THttpReply; it also reads the samples of a metrics page and percent-encodes query text.
 * HttpExchange polls through WaitUntil, reading more bytes and parsing the whole received buffer
 * again each round until ParseHttpReply reports the answer complete, so the parser keeps no state
 * between calls.
 */
#include "tests/support/httpclient.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tests/support/loopback.h"
#include "tests/support/wait.h"

THttpReply ParseHttpReply(const std::string& Bytes, bool Ended) {
  THttpReply Reply;
  const size_t HeaderEnd = Bytes.find("\r\n\r\n");
  // Without the blank line that ends the headers, or without an "HTTP/" start, the default reply
  // comes back: Complete false, Status 0.
  if (HeaderEnd == std::string::npos || Bytes.compare(0, 5, "HTTP/") != 0) return Reply;
  const size_t Space = Bytes.find(' ');
  // The status is the number after the first space: "HTTP/1.1 200 OK" gives 200.
  Reply.Status = std::atoi(Bytes.c_str() + Space + 1);
  // Header lines start after the status line; each step takes one line up to its CRLF, and
  // HeaderEnd itself begins with a CRLF, so every line has one.
  size_t Line = Bytes.find("\r\n") + 2;
  while (Line < HeaderEnd) {
    const size_t End = Bytes.find("\r\n", Line);
    const std::string Text = Bytes.substr(Line, End - Line);
    const size_t Colon = Text.find(':');
    if (Colon != std::string::npos) {
      std::string Name = Text.substr(0, Colon);
      // Names are lower-cased so "Content-Length" and "content-length" find the same entry; a
      // repeated header keeps its last value.
      std::transform(Name.begin(), Name.end(), Name.begin(), [](unsigned char C) { return char(std::tolower(C)); });
      // Blanks after the colon are skipped; a header with nothing after them gets an empty value.
      const size_t Value = Text.find_first_not_of(' ', Colon + 1);
      Reply.Headers[Name] = Value == std::string::npos ? std::string() : Text.substr(Value);
    }
    Line = End + 2;
  }
  Reply.Body = Bytes.substr(HeaderEnd + 4);
  const auto Length = Reply.Headers.find("content-length");
  // Without a length, the body is whole only when the caller says the connection has ended.
  if (Length == Reply.Headers.end()) {
    Reply.Complete = Ended;
  } else {
    const size_t Want = std::strtoul(Length->second.c_str(), nullptr, 10);
    // Bytes past the length are cut off: Content-Length 5 with 8 body bytes leaves Body at 5
    // bytes.
    Reply.Complete = Reply.Body.size() >= Want;
    if (Reply.Complete) Reply.Body.resize(Want);
  }
  return Reply;
}

THttpReply HttpExchange(uint16_t Port, const std::string& Request, int TimeoutMs) {
  TLoopbackPeer Peer(Port);
  if (!Peer.IsOpen() || !Peer.Send(Request, TimeoutMs)) return {};
  THttpReply Reply;
  WaitUntil(
      [&] {
        Peer.ReadAvailable();
        Reply = ParseHttpReply(Peer.Received());
        return Reply.Complete;
      },
      TimeoutMs);
  // After the wait, a connection that has ended in order or by reset is parsed once more as ended,
  // so an answer without Content-Length that closes the connection counts as complete.
  if (!Reply.Complete && Peer.WaitForEnd(0) != TLoopbackPeer::TEnd::Open)
    Reply = ParseHttpReply(Peer.Received(), true);
  return Reply;
}

THttpReply HttpGet(uint16_t Port, const std::string& Target, const std::string& ExtraHeaders, int TimeoutMs) {
  // The request ends with the blank line after ExtraHeaders; Host names the loopback address and
  // port.
  return HttpExchange(Port, "GET " + Target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port) + "\r\n" +
                                ExtraHeaders + "\r\n",
                      TimeoutMs);
}

std::map<std::string, std::string> PageSamples(const std::string& Page) {
  std::map<std::string, std::string> Samples;
  size_t Start = 0;
  while (Start < Page.size()) {
    size_t End = Page.find('\n', Start);
    if (End == std::string::npos) End = Page.size();
    const std::string Line = Page.substr(Start, End - Start);
    Start = End + 1;
    // Empty lines and "#" comment lines carry no sample.
    if (Line.empty() || Line[0] == '#') continue;
    // The value follows the last blank (no time stamps are written).
    const size_t Blank = Line.rfind(' ');
    // A line with no blank is dropped; the key keeps any labels exactly as written.
    if (Blank != std::string::npos) Samples[Line.substr(0, Blank)] = Line.substr(Blank + 1);
  }
  return Samples;
}

long long SampleValue(const std::string& Page, const std::string& Sample) {
  const auto Samples = PageSamples(Page);
  const auto Found = Samples.find(Sample);
  // A missing sample gives -1; a value that is not a number gives 0 from atoll.
  return Found == Samples.end() ? -1 : std::atoll(Found->second.c_str());
}

std::string UrlEncoded(const std::string& Text) {
  std::string Out;
  for (const unsigned char C : Text) {
    // The unreserved characters pass through unchanged.
    if (std::isalnum(C) || C == '-' || C == '_' || C == '.' || C == '~') {
      Out += char(C);
    } else {
      char Hex[4];
      // Every other byte becomes "%" and two upper-case hex digits: a space becomes "%20".
      std::snprintf(Hex, sizeof Hex, "%%%02X", C);
      Out += Hex;
    }
  }
  return Out;
}
