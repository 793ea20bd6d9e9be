#pragma once
// Readable names for parameterised tests: a case table's Name member becomes
// the test's suffix, so CTest lists "Suite/Test.Case" rather than the
// parameter's raw bytes. Names use letters, digits and underscores only.

#include <gtest/gtest.h>

#include <string>

struct CaseName {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& Info) const {
    return std::string(Info.param.Name);
  }
};
