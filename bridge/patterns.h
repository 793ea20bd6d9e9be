#pragma once
// The ban and VIP lists: address patterns and the reading of their files.
//
// A line of a list is one of three kinds, decided by its text alone:
//   - an address prefix "addr/len": an IPv4 address and 0-32, or an IPv6
//     address (full or compressed, no scope) and 0-128, the length written
//     without leading zeros ("192.168.0.0/16", "2001:db8::/32"); it matches
//     every address whose first len bits are those of addr;
//   - an IPv6 address without "*" or "/" ("::1", "0:0:0:0:0:0:0:1",
//     "2001:DB8::1"): it matches that address, however it is written;
//   - anything else is a text pattern, compared with the address text as the
//     program writes it (dotted IPv4, compressed lower-case IPv6). A text
//     pattern without "*" is an exact address. A pattern whose first "*"
//     stands at index p is a prefix pattern: it matches every address that
//     begins with its first p characters; everything from the first "*" on
//     is ignored, so "*" alone (or "*10.0.0.1") matches every address.
//     Comparisons are byte for byte and case-sensitive.
// Every IPv4 text pattern ("127.0.0.1", "192.168.*") is a text pattern, as it
// always was. Addresses are compared as IPv6 addresses, an IPv4 address as
// its mapped form ::ffff:a.b.c.d, so "::ffff:10.0.0.1" is 10.0.0.1 and
// "::ffff:0:0/96" holds every IPv4 address.

#include <string>
#include <string_view>
#include <vector>

namespace quillan {

bool PatternMatches(std::string_view Pattern, std::string_view Address);

// True when at least one pattern of List matches Address, every line taken
// as a text pattern.
bool InList(const std::vector<std::string>& List, std::string_view Address);

// True when the list line Entry, of whichever kind, matches Address (the
// address text: dotted IPv4 or IPv6).
bool EntryMatches(std::string_view Entry, std::string_view Address);

// True when at least one line of List matches Address (EntryMatches): how the
// bridge reads its ban and VIP lists.
bool ListMatches(const std::vector<std::string>& List, std::string_view Address);

// Longest line a list file may hold: the longest IPv6 text with a prefix
// length, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128".
constexpr size_t MaxListLine = 49;
// Longest text pattern of IPv4 text a list file may hold, as lists always
// had it ("255.255.255.255"): a longer line such as "127.0.0.5*abcdef" was
// ignored, and a stored list still means what it meant. Longer lines are
// kept only when they are an IPv6 address, an address prefix ("a.b.c.d/n"
// takes up to 18 characters) or a text pattern of IPv6 text (a ":" before
// its first "*").
constexpr size_t MaxTextListLine = 15;

// The usable lines of a list file's bytes. A line ends with LF or CR LF; its
// text ends at its first CR or LF and anything between a CR and the next LF is
// skipped. A Ctrl-Z (0x1A) ends the file. Lines are kept exactly as they stand
// (no trimming); empty lines are dropped, and so are lines longer than
// MaxListLine and those longer than MaxTextListLine that are no IPv6
// address, address prefix or text pattern of IPv6 text.
// With Complete false the bytes are what a failed read delivered: the last
// line, which may be cut short, is dropped unless its line end was read.
std::vector<std::string> ListFileLines(std::string_view Bytes, bool Complete = true);

// A line of a list file that can never match an address, with the reason.
struct TListLineProblem {
  size_t Line = 0;       // 1-based: the LF-ended lines before it, plus one
  std::string Text;      // the line's text, as the list keeps it (or would)
  std::string Reason;    // "has a leading space", ...
  bool Ignored = false;  // too long (see ListFileLines): the list does not keep it
};

// Why the list line Pattern can never match an address as the program sees
// it: dotted IPv4 text ("a.b.c.d", each number 0-255 without leading zeros,
// as inet_ntop writes it) or compressed lower-case IPv6 text. An IPv6 address
// or an address prefix always matches some address. Of a text pattern only
// the part before the first "*" counts. Empty when some address matches. The
// reasons, first found first:
//   "starts with a byte order mark", "holds a zero byte",
//   "has a leading space" / "... tab",
//   "has a trailing space" / "... tab" (a pattern without "*"),
//   "has a space before its *" / "has a tab before its *",
//   "has a prefix length above 32 (/33)" / "... above 128 (/129)",
//   "has a network suffix (/x) that is no prefix length",
//   "has a network suffix (/24) after no whole address",
//   'holds "x", which no address does',
//   "has more than four numbers", "has an empty number",
//   "has a number with a leading zero (001)", "has a number above 255 (300)",
//   "is no whole address and has no *".
// A text pattern with a ":" is read as the front of an IPv6 text: only its
// characters are checked (0-9, a-f, ":" and "."; upper case never matches).
std::string UnmatchableReason(std::string_view Pattern);

// The lines of a list file's bytes that the list keeps as patterns but that
// can never match an address, and the lines it drops for their length (those
// with Ignored set). Lines are split exactly as ListFileLines splits them, the
// file read in full; empty lines are not reported.
std::vector<TListLineProblem> UnmatchableListLines(std::string_view Bytes);

// The text of the line on standard error for Problem in the list file Path,
// e.g. quillan.ban line 3: " 127.0.0.1" has a leading space and can never
// match an address. The line's text is quoted with control characters, quotes,
// backslashes and bytes above 0x7e escaped, and cut to 40 bytes.
std::string DescribeListProblem(const std::string& Path, const TListLineProblem& Problem);

}  // namespace quillan
