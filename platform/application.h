#pragma once
// The application object: title, the hook for unhandled failures, and the one
// dispatch helper through which every entry from the Qt event loop runs.

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace quillan {

// A failure that ends the chain of processing in progress without any report.
// The dispatch helper drops it; it never reaches the failure hook.
class SilentAbort : public std::exception {
public:
  const char* what() const noexcept override { return "SilentAbort"; }
};

// The general failure class: a message and an optional context number
// (0 unless the failure was raised with one).
class Exception : public std::runtime_error {
public:
  explicit Exception(const std::string& Message, int Context = 0)
      : std::runtime_error(Message), HelpContext(Context) {}
  int HelpContext;
};

class EOutOfResources : public Exception {
public:
  using Exception::Exception;
};

class TApplication {
public:
  static TApplication& Instance();

  std::string Title;
  // Receives every failure that escapes an event handler, except SilentAbort.
  std::function<void(const std::exception& E)> OnException;

  // Drops SilentAbort; hands anything else to OnException (or stderr when no
  // hook is set). Never throws: a failure raised by the hook itself is
  // dropped here when it is SilentAbort and written to stderr otherwise.
  void HandleException(std::exception_ptr Failure) noexcept;

private:
  TApplication() = default;
};

// Runs F and routes anything it throws through HandleException. Every timer
// tick, socket and serial notification and widget signal enters the program
// through here, so no exception ever unwinds into Qt.
template <class F>
void Dispatch(F&& Body) noexcept {
  try {
    Body();
  } catch (...) {
    TApplication::Instance().HandleException(std::current_exception());
  }
}

}  // namespace quillan
