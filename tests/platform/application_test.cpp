// The dispatch helper: SilentAbort is dropped, every other failure reaches the
// hook with its message and context number, and nothing escapes.
#include "platform/application.h"

#include <gtest/gtest.h>

#include <optional>

using namespace quillan;

namespace {

// Swaps the application's shared exception hook for one that records each call, and restores the
// old hook after each test, since TApplication::Instance() is one object for every test in the
// run.
class DispatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    Saved = App().OnException;
    // Counts the call, keeps what(), and keeps HelpContext only when the failure is an Exception;
    // for any other type Context is left empty. Then, if a test set HookThrows, the hook itself
    // fails.
    App().OnException = [this](const std::exception& E) {
      ++Calls;
      Message = E.what();
      const auto* Failure = dynamic_cast<const Exception*>(&E);
      Context = Failure ? std::optional<int>(Failure->HelpContext) : std::nullopt;
      if (HookThrows) HookThrows();
    };
  }
  void TearDown() override { App().OnException = Saved; }
  static TApplication& App() { return TApplication::Instance(); }

  std::function<void(const std::exception&)> Saved;
  int Calls = 0;
  std::string Message;
  std::optional<int> Context;
  std::function<void()> HookThrows;
};

TEST_F(DispatchTest, SilentAbortIsDropped) {
  bool After = false;
  Dispatch([&] {
    throw SilentAbort();
    After = true;
  });
  EXPECT_FALSE(After);
  EXPECT_EQ(Calls, 0);
}

TEST_F(DispatchTest, BodyWithoutFailureRunsOnce) {
  int Runs = 0;
  Dispatch([&] { ++Runs; });
  EXPECT_EQ(Runs, 1);
  EXPECT_EQ(Calls, 0);
}

TEST_F(DispatchTest, FailuresReachTheHookWithMessageAndContext) {
  Dispatch([] { throw Exception("Port in use", 7); });
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(Message, "Port in use");
  EXPECT_EQ(Context, 7);

  Dispatch([] { throw EOutOfResources("no memory"); });
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(Message, "no memory");
  // EOutOfResources gives a context of 0 here, so it reached the hook as an Exception rather than
  // leaving Context empty.
  EXPECT_EQ(Context, 0);

  // A std::runtime_error is not an Exception, so Context would be empty here; only the message is
  // checked.
  Dispatch([] { throw std::runtime_error("plain"); });
  EXPECT_EQ(Calls, 3);
  EXPECT_EQ(Message, "plain");

  // Even a thrown int reaches the hook, and as an Exception with context 0, because an empty
  // Context would not equal 0.
  Dispatch([] { throw 42; });
  EXPECT_EQ(Calls, 4);
  EXPECT_EQ(Context, 0);
}

TEST_F(DispatchTest, HookThatThrowsSilentAbortIsDropped) {
  HookThrows = [] { throw SilentAbort(); };
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(Dispatch([] { throw Exception("first"); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Calls, 1);
}

TEST_F(DispatchTest, HookThatFailsOtherwiseGoesToStderr) {
  HookThrows = [] { throw std::runtime_error("hook broke"); };
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(Dispatch([] { throw Exception("first"); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("hook broke"), std::string::npos);
}

TEST_F(DispatchTest, WithoutHookFailuresGoToStderr) {
  App().OnException = nullptr;
  testing::internal::CaptureStderr();
  Dispatch([] { throw Exception("nobody listens"); });
  // SilentAbort stays quiet even with no hook: the name must not show up on stderr.
  Dispatch([] { throw SilentAbort(); });
  const std::string Out = testing::internal::GetCapturedStderr();
  EXPECT_NE(Out.find("nobody listens"), std::string::npos);
  EXPECT_EQ(Out.find("SilentAbort"), std::string::npos);
}

}  // namespace
