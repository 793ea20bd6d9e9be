#pragma once
// Gathering that ends a chunk at a delimiter (Delimiter= in [General]): the
// delimiter's text in C escapes, and where a gathered buffer is cut. Plain
// values in and out, so a table of cases (and a fuzzer) drives them.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillan {

// A delimiter has at most this many bytes.
inline constexpr size_t MaxDelimiterBytes = 8;

// Reads Text as C escapes: \n \r \t \\ \a \b \f \v \e \0, \xH or \xHH, octal
// \NNN (one to three digits, at most \377); any other character stands for
// itself. Leading and trailing blanks are no part of it (write \x20 for a
// blank). True with the bytes in Bytes (empty Text: empty Bytes, no
// delimiter); false with Problem saying what is wrong in words, Bytes then
// empty.
bool ParseDelimiter(std::string_view Text, std::string& Bytes, std::string& Problem);

// The bytes of Text as escapes again, for messages: printable ASCII but the
// blank as it is, \r \n \t \\ by name, anything else as \xHH.
std::string DelimiterText(std::string_view Bytes);

// The length of the first chunk to cut off Buffer: up to and including the
// first Delimiter that ends at or after SearchFrom (the search begins far
// enough before SearchFrom to find a delimiter split across it), or Limit
// bytes when Limit is above 0 and Buffer holds at least that many before a
// delimiter ends. 0: nothing to cut yet. Delimiter is not empty.
size_t DelimitedCut(std::string_view Buffer, size_t SearchFrom, std::string_view Delimiter, size_t Limit);

}  // namespace quillan
