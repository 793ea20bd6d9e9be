#pragma once
// A plain HTTP/1.1 client for tests of the metrics page, and a reader of the
// page's samples. Requests go to 127.0.0.1 as raw bytes, so a test can send
// what no well-behaved client would; every wait spins the Qt event loop
// (the server may run in the test's own process).

#include <cstdint>
#include <map>
#include <string>

struct THttpReply {
  bool Complete = false;  // a status line, headers and the whole body arrived
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
};

// Reads one answer from Bytes; Complete stays false until the body is whole
// (Content-Length bytes, or the end of the connection when Ended and the
// answer gives no length).
THttpReply ParseHttpReply(const std::string& Bytes, bool Ended = false);

// Sends Request on a new connection to 127.0.0.1:Port and reads one answer.
THttpReply HttpExchange(uint16_t Port, const std::string& Request, int TimeoutMs = 5000);

// GET Target with the extra header lines given (each ending in "\r\n").
THttpReply HttpGet(uint16_t Port, const std::string& Target, const std::string& ExtraHeaders = "",
                   int TimeoutMs = 5000);

// The samples of a metrics page in either text format: "name{labels}" as
// written (or "name") to its value as written. Comment lines are skipped.
std::map<std::string, std::string> PageSamples(const std::string& Page);

// One sample's value as a number; -1 when the page lacks it.
long long SampleValue(const std::string& Page, const std::string& Sample);

// Query as it goes into a URL's query part.
std::string UrlEncoded(const std::string& Text);
