// The head of an HTTP request as it arrives: when it is complete, its
// version and what its Connection header asks for.

#include <gtest/gtest.h>

#include <string>

#include "metrics/requesthead.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

// One request head, as bytes, with whether reading should find its end and what the connection
// should then do.
struct HeadCase {
  const char* Name;
  std::string Bytes;
  bool Complete;
  bool KeepsOpen;
};

const HeadCase kHeads[] = {
    {"Http11", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true, true},
    {"Http11Close", "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", true, false},
    {"Http11CloseAmongOthers", "GET / HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", true, false},
    {"Http10", "GET /metrics HTTP/1.0\r\n\r\n", true, false},
    {"Http10KeepAlive", "GET /metrics HTTP/1.0\r\nCONNECTION:keep-alive\r\n\r\n", true, true},
    {"Http10KeepAliveAndClose", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true, false},
    {"BareLineEnds", "GET / HTTP/1.1\nHost: x\n\n", true, true},
    {"BlankLinesBeforeTheRequest", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", true, false},
    {"NoVersion", "GET /metrics\r\n\r\n", true, false},
    {"VersionCaseIgnored", "GET / http/1.1\r\n\r\n", true, true},
    {"OtherHeaderNamedLikeConnection", "GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", true, false},
    {"HeadNotEnded", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n", false, true},
    {"RequestLineNotEnded", "GET / HTTP/1.0", false, true},
};

class HeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadTest, TellsWhetherTheConnectionStaysOpen) {
  const HeadCase& C = GetParam();
  const TRequestHead Head = ReadRequestHead(C.Bytes);
  EXPECT_EQ(Head.Complete, C.Complete);
  EXPECT_EQ(KeepsConnectionOpen(Head), C.KeepsOpen);
  // Length counts the bytes up to and including the blank line that ends the head, and is 0 while
  // the head is incomplete.
  EXPECT_EQ(Head.Length, C.Complete ? C.Bytes.size() : 0u);
  // What follows the head (a request sent right behind it) changes nothing.
  const TRequestHead Followed = ReadRequestHead(C.Bytes + "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  if (C.Complete) {
    EXPECT_EQ(Followed.Length, Head.Length);
    EXPECT_EQ(KeepsConnectionOpen(Followed), C.KeepsOpen);
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, HeadTest, ::testing::ValuesIn(kHeads), CaseName());

}  // namespace
