#pragma once
// Small file helpers for tests: whole-file read and write as bytes.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

inline std::string ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}

// How many descriptors process Pid (0: this process) holds open now.
inline int OpenDescriptorCount(long Pid = 0) {
  const std::string Folder = Pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(Pid) + "/fd";
  int Count = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    (void)Entry;
    ++Count;
  }
  return Pid == 0 ? Count - 1 : Count;  // the iterator's own descriptor
}
