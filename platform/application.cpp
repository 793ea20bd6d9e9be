/*
 * Holds the single application object and sorts every failure Dispatch catches by rethrowing it:
 * SilentAbort is dropped, anything else goes to OnException, or to stderr when no hook is set.
 */
#include "platform/application.h"

#include <cstdio>

namespace quillan {

TApplication& TApplication::Instance() {
  static TApplication App;
  return App;
}

namespace {

void ReportToStderr(const char* What) noexcept {
  std::fprintf(stderr, "Unhandled failure: %s\n", What);
}

}  // namespace

void TApplication::HandleException(std::exception_ptr Failure) noexcept {
  try {
    std::rethrow_exception(Failure);
  } catch (const SilentAbort&) {
    return;
  } catch (const std::exception& E) {
    if (!OnException) {
      ReportToStderr(E.what());
      return;
    }
    try {
      OnException(E);
    } catch (const SilentAbort&) {
    } catch (const std::exception& Inner) {
      ReportToStderr(Inner.what());
    } catch (...) {
      ReportToStderr("unknown failure in the failure hook");
    }
  } catch (...) {
    // A thrown value not derived from std::exception is wrapped in an Exception, so the hook still
    // receives a std::exception.
    const Exception Unknown("Unknown exception");
    if (!OnException) {
      ReportToStderr(Unknown.what());
      return;
    }
    try {
      OnException(Unknown);
    } catch (...) {
    }
  }
}

}  // namespace quillan
