#pragma once
// The ban and VIP lists: address patterns and the reading of their files.
//
// A pattern without "*" is an exact address. A pattern whose first "*" stands
// at index p is a prefix pattern: it matches every address that begins with
// its first p characters; everything from the first "*" on is ignored, so "*"
// alone (or "*10.0.0.1") matches every address. Comparisons are byte for byte
// and case-sensitive.

#include <string>
#include <string_view>
#include <vector>

bool PatternMatches(std::string_view Pattern, std::string_view Address);

// True when at least one pattern of List matches Address.
bool InList(const std::vector<std::string>& List, std::string_view Address);

// Longest line a list file may hold: the length of "255.255.255.255".
constexpr size_t MaxListLine = 15;

// The usable lines of a list file's bytes. A line ends with LF or CR LF; its
// text ends at its first CR or LF and anything between a CR and the next LF is
// skipped. A Ctrl-Z (0x1A) ends the file. Lines are kept exactly as they stand
// (no trimming); empty lines and lines longer than MaxListLine are dropped.
// With Complete false the bytes are what a failed read delivered: the last
// line, which may be cut short, is dropped unless its line end was read.
std::vector<std::string> ListFileLines(std::string_view Bytes, bool Complete = true);
