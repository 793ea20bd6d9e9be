// A window module for the loader's tests, built three ways: from this build
// (QUILLAN_TEST_MODULE_BUILD is the program's build), from another build, and
// needing a function the program lacks. It makes no window: the tests only
// look at which module the loader takes and why it refuses the others.

#include "app/windowmodule.h"

using namespace quillan;

#ifdef QUILLAN_TEST_MODULE_NEEDS_MISSING
// Defined nowhere: binding it fails when the module is loaded.
extern "C" int QuillanFunctionNoProgramHas();
#endif

namespace {

QCoreApplication* NoApplication(int&, char**) {
#ifdef QUILLAN_TEST_MODULE_NEEDS_MISSING
  QuillanFunctionNoProgramHas();
#endif
  return nullptr;
}

const TWindowModule Module{NoApplication, nullptr};

}  // namespace

namespace quillan {

extern "C" {
const char QuillanWindowBuild[] = QUILLAN_TEST_MODULE_BUILD;
const TWindowModule* QuillanWindowModule() { return &Module; }
}

}  // namespace quillan
