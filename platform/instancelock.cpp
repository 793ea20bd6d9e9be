#include "platform/instancelock.h"

std::string InstanceLockName(const std::string& Dir) {
  unsigned long long Sum = 0;
  for (unsigned char C : Dir) Sum += C;
  return "c" + std::to_string(Sum);
}

TInstanceLock::TInstanceLock(const std::string&) : FTaken(true) {}

TInstanceLock::~TInstanceLock() {}
