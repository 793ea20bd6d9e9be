// The translation of native errors and the error texts.
#include <gtest/gtest.h>

#include <cerrno>

#include "net/socketerror.h"

using namespace quillan;

namespace {

// One row: a native errno, the code it translates to, and that code's text.
struct TErrnoCase {
  int Errno;
  int32_t Code;
  const char* Text;
};

// Both ECONNRESET and EPIPE map to 10054. Errno 0 maps to 0, which has no text and gets the
// fallback.
const TErrnoCase kErrnoCases[] = {
    {0, 0, "Not a WinSock error ?"},
    {EADDRINUSE, 10048, "Address already in use"},
    {ECONNABORTED, 10053, "Software caused connection abort"},
    {ECONNRESET, 10054, "Connection reset by peer"},
    {EPIPE, 10054, "Connection reset by peer"},
    {EWOULDBLOCK, 10035, "Operation would block"},
    {EACCES, 10013, "Permission denied"},
    {ECONNREFUSED, 10061, "Connection refused"},
    {ETIMEDOUT, 10060, "Connection timed out"},
    {EMFILE, 10024, "Too many open files"},
    {EINVAL, 10022, "Invalid argument"},
    {EBADF, 10009, "Bad file number"},
    {ENOTSOCK, 10038, "Socket operation on non-socket"},
    {EADDRNOTAVAIL, 10049, "Can't assign requested address"},
    {ENETUNREACH, 10051, "Network is unreachable"},
    {EHOSTUNREACH, 10065, "No route to host"},
    {ENOTCONN, 10057, "Socket is not connected"},
    {EAFNOSUPPORT, 10047, "Address family not supported by protocol family"},
    {ETOOMANYREFS, 10059, "Too many references: can't splice"},
    // A native error without a counterpart keeps its own number.
    {EPROTO, EPROTO, "Not a WinSock error ?"},
    {EIO, EIO, "Not a WinSock error ?"},
};

// Labels each instance by its errno number.
void PrintTo(const TErrnoCase& Case, std::ostream* Out) { *Out << "errno " << Case.Errno; }

class ErrnoTranslation : public ::testing::TestWithParam<TErrnoCase> {};

// The translated code is passed straight to SocketErrorText, so each row checks the two functions
// chained.
TEST_P(ErrnoTranslation, GivesTheWindowsSocketsNumberAndText) {
  const int32_t Code = SocketErrorFromErrno(GetParam().Errno);
  EXPECT_EQ(Code, GetParam().Code);
  EXPECT_STREQ(SocketErrorText(Code), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(Errors, ErrnoTranslation, ::testing::ValuesIn(kErrnoCases));

struct TTextCase {
  int32_t Code;
  const char* Text;
};

// Codes that have texts but no errno row here. The boundary rows check that 10000, 10072, 10090,
// 11000 and 11005, just outside or between the ranges with texts, fall back, as do 0 and -1.
const TTextCase kTextCases[] = {
    {10004, "Interrupted system call"},
    {10014, "Bad address"},
    {10036, "Operation now in progress"},
    {10052, "Network dropped connection on reset"},
    {10058, "Can't send after socket shutdown"},
    {10067, "Too many processes"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "No Data"},
    // Gaps and neighbours of the table.
    {0, "Not a WinSock error ?"},
    {-1, "Not a WinSock error ?"},
    {10000, "Not a WinSock error ?"},
    {10072, "Not a WinSock error ?"},
    {10090, "Not a WinSock error ?"},
    {11000, "Not a WinSock error ?"},
    {11005, "Not a WinSock error ?"},
};

void PrintTo(const TTextCase& Case, std::ostream* Out) { *Out << Case.Code; }

class ErrorText : public ::testing::TestWithParam<TTextCase> {};

// Each listed code must give exactly the text in its row.
TEST_P(ErrorText, IsTheProgramsOwn) { EXPECT_STREQ(SocketErrorText(GetParam().Code), GetParam().Text); }

INSTANTIATE_TEST_SUITE_P(Codes, ErrorText, ::testing::ValuesIn(kTextCases));

}  // namespace
