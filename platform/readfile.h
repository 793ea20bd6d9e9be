#pragma once
// Reading a whole file as bytes, never converted. Only regular files are
// read: a FIFO, a device or a socket under the name is refused without being
// read (its open or first read could wait without end), and counts as missing.

#include <string>

namespace quillan {

struct TFileBytes {
  enum TState {
    Read,        // every byte up to the end of the file
    Missing,     // no file by that name, or one that is not a regular file
    Unreadable,  // a regular file or a folder that could not be read whole
  };
  TState State = Missing;
  // What was read: everything when Read, the part before the failure when
  // Unreadable, nothing when Missing.
  std::string Bytes;
  // errno of the failure (EISDIR for a folder, ELOOP, EACCES, EIO, ...); for
  // Missing, ENOENT or ENODEV (something other than a regular file).
  int Error = 0;
};

TFileBytes ReadRegularFile(const std::string& Path);

// Every byte of the file at Path. Complete tells whether the end of the file
// was reached: it is false when the file is missing or cannot be opened (the
// result is then empty) and when a read failed half-way (the result is then
// what was read before the failure).
std::string ReadFileBytes(const std::string& Path, bool& Complete);

}  // namespace quillan
