// Process hygiene: standard descriptors, the headless platform choice and the
// termination signals.
#include "platform/application.h"
#include "platform/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillan;

namespace {

// ------------------------------------------------------- standard descriptors

struct ClosedCase {
  const char* Label;
  // Descriptors the child closes before EnsureStdDescriptors; closing 0 and 2 but not 1 checks
  // that a gap between open descriptors is filled too.
  std::vector<int> Closed;
};

const ClosedCase kClosedCases[] = {
    {"Stdin", {0}},
    {"Stdout", {1}},
    {"AllThree", {0, 1, 2}},
    {"StdinAndStderr", {0, 2}},
};

class StdDescriptorsTest : public ::testing::TestWithParam<ClosedCase> {};

// In a child (closing the test's own descriptors would break its output):
// after EnsureStdDescriptors, 0-2 are open on /dev/null, and a new socket does
// not get 0-2.
TEST_P(StdDescriptorsTest, ClosedDescriptorsAreOpenedOnDevNull) {
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    for (int Fd : GetParam().Closed) close(Fd);
    EnsureStdDescriptors();
    for (int Fd : GetParam().Closed) {
      char Target[64] = {};
      const std::string Link = "/proc/self/fd/" + std::to_string(Fd);
      // The exit code tells failures apart: 10+fd when the descriptor is not open, 20+fd when it
      // points elsewhere, 30 when a new socket lands on 0-2; exit 21, for example, means stdout
      // was reopened but not on /dev/null.
      if (readlink(Link.c_str(), Target, sizeof Target - 1) < 0) _exit(10 + Fd);
      if (std::string(Target) != "/dev/null") _exit(20 + Fd);
    }
    // With 0-2 filled, the lowest free number a new socket can get is 3.
    const int Socket = socket(AF_INET, SOCK_STREAM, 0);
    _exit(Socket > 2 ? 0 : 30);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  // A child killed by a signal must fail here rather than be read as an exit code.
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

INSTANTIATE_TEST_SUITE_P(Closed, StdDescriptorsTest, ::testing::ValuesIn(kClosedCases),
                         [](const auto& Info) { return std::string(Info.param.Label); });

TEST(StdDescriptors, OpenDescriptorsAreLeftAlone) {
  // Reads fd 1's target before the call, so the test does not depend on where the runner sends its
  // output.
  const std::string Before = [] {
    char Target[256] = {};
    return readlink("/proc/self/fd/1", Target, sizeof Target - 1) > 0 ? std::string(Target) : "";
  }();
  EnsureStdDescriptors();
  char Target[256] = {};
  ASSERT_GT(readlink("/proc/self/fd/1", Target, sizeof Target - 1), 0);
  // An unchanged target shows that an open stdout was neither closed nor reopened.
  EXPECT_EQ(std::string(Target), Before);
}

// ------------------------------------------------------------ file size limit

// A child with a small file size limit writes past it. By default SIGXFSZ
// ends it; after the start-up step it gets EFBIG and lives on.
struct FileSizeCase {
  const char* Label;
  void (*StartUp)();  // nullptr: the signal keeps its default action
};

// Both start-up steps must keep the child alive, so EnsureStdDescriptors is expected to deal with
// SIGXFSZ as well as with the descriptors.
const FileSizeCase kFileSizeCases[] = {
    {"DefaultAction", nullptr},
    {"EnsureStdDescriptors", EnsureStdDescriptors},
    {"IgnoreFileSizeSignal", IgnoreFileSizeSignal},
};

class FileSizeLimitTest : public ::testing::TestWithParam<FileSizeCase> {};

TEST_P(FileSizeLimitTest, WritePastTheLimitFailsWithEfbigInsteadOfKilling) {
  const TTempDir Dir;
  const std::string Path = Dir.File("big");
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // Resets the action first, so the case does not depend on what the child inherited from the
    // runner.
    std::signal(SIGXFSZ, SIG_DFL);
    if (GetParam().StartUp) GetParam().StartUp();
    rlimit Limit{};
    getrlimit(RLIMIT_FSIZE, &Limit);
    // Only the soft limit is lowered and the hard limit read above is kept, which setrlimit allows
    // without privileges.
    Limit.rlim_cur = 100;
    if (setrlimit(RLIMIT_FSIZE, &Limit) != 0) _exit(10);
    const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (Fd < 0) _exit(11);
    const std::string Block(64, 'x');
    if (write(Fd, Block.data(), Block.size()) != 64) _exit(12);
    // The first 64 bytes fit, the second write is cut to the 36 bytes left under the 100-byte
    // limit, and the third finds no room, which either raises SIGXFSZ or fails with EFBIG.
    if (write(Fd, Block.data(), Block.size()) != 36) _exit(13);  // up to the limit
    const bool Refused = write(Fd, Block.data(), Block.size()) < 0 && errno == EFBIG;
    _exit(Refused ? 0 : 14);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  if (GetParam().StartUp) {
    // The message names the signal when the child was killed, 0 otherwise, to tell a killed child
    // from one that exited.
    ASSERT_TRUE(WIFEXITED(Status)) << "killed by signal " << (WIFSIGNALED(Status) ? WTERMSIG(Status) : 0);
    EXPECT_EQ(WEXITSTATUS(Status), 0);
  } else {
    // Without a start-up step the default action of SIGXFSZ must end the child, which shows the
    // limit was really reached.
    ASSERT_TRUE(WIFSIGNALED(Status));
    EXPECT_EQ(WTERMSIG(Status), SIGXFSZ);
  }
}

INSTANTIATE_TEST_SUITE_P(StartUp, FileSizeLimitTest, ::testing::ValuesIn(kFileSizeCases),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// ----------------------------------------------------------- headless choice

struct EnvCase {
  const char* Label;
  const char* Display;   // nullptr: unset
  const char* Wayland;
  const char* Platform;
  // Chosen is what ChooseHeadlessPlatform returns; PlatformAfter is the QT_QPA_PLATFORM value
  // expected afterwards, nullptr for unset.
  bool Chosen;
  const char* PlatformAfter;
};

// An empty DISPLAY counts as none, and a QT_QPA_PLATFORM that is already set is never overwritten,
// not even with offscreen when there is no display.
const EnvCase kEnvCases[] = {
    {"NothingSet", nullptr, nullptr, nullptr, true, "offscreen"},
    {"EmptyDisplay", "", "", nullptr, true, "offscreen"},
    {"X11", ":0", nullptr, nullptr, false, nullptr},
    {"Wayland", nullptr, "wayland-0", nullptr, false, nullptr},
    {"PlatformGiven", nullptr, nullptr, "xcb", false, "xcb"},
    {"PlatformGivenWithDisplay", ":1", nullptr, "vnc", false, "vnc"},
};

class HeadlessTest : public ::testing::TestWithParam<EnvCase> {
protected:
  static constexpr const char* Names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  // The three variables are process-wide, so SetUp saves them and TearDown restores or unsets
  // each, leaving the runner's environment as it was for later tests.
  void SetUp() override {
    for (int I = 0; I < 3; ++I) {
      const char* Value = std::getenv(Names[I]);
      Saved[I] = Value ? std::optional<std::string>(Value) : std::nullopt;
    }
  }
  void TearDown() override {
    for (int I = 0; I < 3; ++I) Put(Names[I], Saved[I] ? Saved[I]->c_str() : nullptr);
  }
  // A null value removes the variable, matching the nullptr entries of the table.
  static void Put(const char* Name, const char* Value) {
    if (Value) setenv(Name, Value, 1);
    else unsetenv(Name);
  }
  std::optional<std::string> Saved[3];
};

TEST_P(HeadlessTest, OffscreenOnlyWithoutDisplayAndChoice) {
  const EnvCase& C = GetParam();
  Put("DISPLAY", C.Display);
  Put("WAYLAND_DISPLAY", C.Wayland);
  Put("QT_QPA_PLATFORM", C.Platform);
  EXPECT_EQ(ChooseHeadlessPlatform(), C.Chosen);
  const char* After = std::getenv("QT_QPA_PLATFORM");
  if (C.PlatformAfter) {
    ASSERT_NE(After, nullptr);
    EXPECT_STREQ(After, C.PlatformAfter);
  } else {
    EXPECT_EQ(After, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Environments, HeadlessTest, ::testing::ValuesIn(kEnvCases),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// --------------------------------------------------------------- termination

class TerminationTest : public ::testing::TestWithParam<int> {
protected:
  // The handlers are process-wide; removing them keeps a signal raised by a later test from
  // calling a lambda whose captured locals are gone.
  void TearDown() override { RemoveTerminationHandlers(); }
};

// The handler runs from the event loop, not inside the signal handler: right
// after raise() it has not run yet.
TEST_P(TerminationTest, SignalCallsOnTerminateFromTheEventLoop) {
  int Calls = 0;
  InstallTerminationHandlers([&] { ++Calls; });
  ASSERT_EQ(raise(GetParam()), 0);
  // raise delivers the signal to the calling thread before it returns, so a zero count here shows
  // the callback is deferred.
  EXPECT_EQ(Calls, 0);
  ASSERT_TRUE(WaitUntil([&] { return Calls == 1; }));
  // The extra wait lets a duplicate call show up before the count is checked.
  SpinFor(50);
  EXPECT_EQ(Calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& Info) {
                           return std::string(Info.param == SIGTERM ? "Term" : Info.param == SIGINT ? "Int" : "Hup");
                         });

TEST(Termination, RepeatedSignalsAndFailuresInTheHandlerAreContained) {
  auto& App = TApplication::Instance();
  // OnException belongs to the shared TApplication instance, so it is saved here and put back at
  // the end.
  const auto SavedHook = App.OnException;
  std::string Reported;
  App.OnException = [&](const std::exception& E) { Reported = E.what(); };
  int Calls = 0;
  InstallTerminationHandlers([&] {
    ++Calls;
    // The thrown exception must reach OnException with its message instead of escaping the event
    // loop.
    throw Exception("closing failed");
  });
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return Calls >= 1; }));
  EXPECT_EQ(Reported, "closing failed");
  // A later signal is delivered again; a reinstall replaces the handler.
  int Second = 0;
  InstallTerminationHandlers([&] { ++Second; });
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_TRUE(WaitUntil([&] { return Second == 1; }));
  // Calls stays at 1 because the replaced handler is not called for the second signal.
  EXPECT_EQ(Calls, 1);
  RemoveTerminationHandlers();
  App.OnException = SavedHook;
}

// A signal sent by another process, as a service manager does.
TEST(Termination, SignalFromAnotherProcess) {
  int Calls = 0;
  InstallTerminationHandlers([&] { ++Calls; });
  // getpid is taken before the fork, since in the child it would return the child's own number.
  const pid_t Parent = getpid();
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    kill(Parent, SIGTERM);
    _exit(0);
  }
  // Reaping the child first ensures the signal has been sent before waiting for the call.
  waitpid(Child, nullptr, 0);
  EXPECT_TRUE(WaitUntil([&] { return Calls == 1; }));
  RemoveTerminationHandlers();
}

// ------------------------------------------------------------------ reload

struct ReloadCase {
  const char* Name;
  int Signal;
  bool WithReloadHandler;
  // How often each callback must run after the one signal.
  int Reloads;
  int Terminations;
};

// Without a reload handler SIGHUP falls back to termination.
const ReloadCase kReloadCases[] = {
    {"HupReloads", SIGHUP, true, 1, 0},
    {"TermStillTerminates", SIGTERM, true, 0, 1},
    {"IntStillTerminates", SIGINT, true, 0, 1},
    {"HupTerminatesUntilAReloadHandlerIsSet", SIGHUP, false, 0, 1},
};

class ReloadTest : public ::testing::TestWithParam<ReloadCase> {
protected:
  void TearDown() override { RemoveTerminationHandlers(); }
};

TEST_P(ReloadTest, OnlySighupReloadsAndOnlyWithAHandler) {
  const ReloadCase& C = GetParam();
  int Reloads = 0;
  int Terminations = 0;
  InstallTerminationHandlers([&] { ++Terminations; });
  if (C.WithReloadHandler) InstallReloadHandler([&] { ++Reloads; });
  ASSERT_EQ(raise(C.Signal), 0);
  EXPECT_EQ(Reloads + Terminations, 0);  // from the event loop, not the signal handler
  ASSERT_TRUE(WaitUntil([&] { return Reloads + Terminations == 1; }));
  SpinFor(50);
  EXPECT_EQ(Reloads, C.Reloads);
  EXPECT_EQ(Terminations, C.Terminations);
}

INSTANTIATE_TEST_SUITE_P(Signals, ReloadTest, ::testing::ValuesIn(kReloadCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Reload, ReloadComesBeforeATerminationOfTheSameBatch) {
  std::string Order;
  InstallTerminationHandlers([&] { Order += "T"; });
  InstallReloadHandler([&] { Order += "R"; });
  ASSERT_EQ(raise(SIGTERM), 0);
  // Two SIGHUPs raised before the loop runs give a single reload, and it runs before the SIGTERM
  // even though that signal was raised first.
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_TRUE(WaitUntil([&] { return Order.size() >= 2; }));
  SpinFor(50);
  EXPECT_EQ(Order, "RT");
  // After removal SIGHUP is no longer taken for a reload.
  RemoveTerminationHandlers();
  // Reinstalling only the termination handler shows that removal also dropped the reload handler,
  // so SIGHUP now counts as a termination.
  InstallTerminationHandlers([&] { Order += "T"; });
  ASSERT_EQ(raise(SIGHUP), 0);
  ASSERT_TRUE(WaitUntil([&] { return Order.size() >= 3; }));
  EXPECT_EQ(Order, "RTT");
  RemoveTerminationHandlers();
}

}  // namespace
