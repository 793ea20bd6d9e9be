#pragma once
// Reading a whole file as bytes, never converted.

#include <string>

// Every byte of the file at Path. Complete tells whether the end of the file
// was reached: it is false when the file is missing or cannot be opened (the
// result is then empty) and when a read failed half-way (the result is then
// what was read before the failure).
std::string ReadFileBytes(const std::string& Path, bool& Complete);
