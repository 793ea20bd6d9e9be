// The single-instance lock: its name, and that it is held exactly as long as
// the holding process lives.
#include "platform/instancelock.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct NameCase {
  const char* Dir;
  const char* Name;
};

const NameCase kNameCases[] = {
    {"C:\\Bridge\\", "c898"},
    {"/opt/q/", "c593"},
    {"/OPT/Q/", "c465"},     // case is not folded
    {"/AB/", "c225"},
    {"/BA/", "c225"},        // equal sums share one lock
    {"/\xE9/", "c327"},      // bytes count unsigned
    {"", "c0"},
};

class InstanceLockNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(InstanceLockNameTest, IsCPlusByteSum) {
  EXPECT_EQ(InstanceLockName(GetParam().Dir), GetParam().Name);
}

INSTANTIATE_TEST_SUITE_P(Dirs, InstanceLockNameTest, ::testing::ValuesIn(kNameCases));

// A name of its own for every test and process, so that parallel test runs
// do not meet.
std::string UniqueName(const char* Tag) {
  return std::string("test-") + Tag + "-" + std::to_string(getpid());
}

// Forks a child that tries the lock and exits with 0 when it got it, 1 when
// it did not.
int ChildTries(const std::string& Name) {
  const pid_t Child = fork();
  if (Child == 0) {
    const TInstanceLock Lock(Name);
    _exit(Lock.Taken() ? 0 : 1);
  }
  int Status = 0;
  if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status)) return -1;
  return WEXITSTATUS(Status);
}

// A child that holds the lock until it is killed; Start returns once it holds it.
class THolder {
public:
  bool Start(const std::string& Name) {
    int Ends[2];
    if (pipe(Ends) != 0) return false;
    Pid = fork();
    if (Pid == 0) {
      close(Ends[0]);
      const TInstanceLock Lock(Name);
      const char Answer = Lock.Taken() ? 'y' : 'n';
      [[maybe_unused]] ssize_t W = write(Ends[1], &Answer, 1);
      for (;;) pause();
    }
    close(Ends[1]);
    char Answer = 0;
    const bool Got = Pid > 0 && read(Ends[0], &Answer, 1) == 1 && Answer == 'y';
    close(Ends[0]);
    return Got;
  }
  void Kill() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
  ~THolder() { Kill(); }

private:
  pid_t Pid = -1;
};

TEST(InstanceLockTest, SecondLockOfTheSameNameInOneProcessIsNotTaken) {
  const std::string Name = UniqueName("same");
  const TInstanceLock First(Name);
  EXPECT_TRUE(First.Taken());
  const TInstanceLock Second(Name);
  EXPECT_FALSE(Second.Taken());
  const TInstanceLock Other(Name + "x");
  EXPECT_TRUE(Other.Taken());
}

TEST(InstanceLockTest, AnotherProcessSeesItTakenUntilTheHolderReleasesIt) {
  const std::string Name = UniqueName("release");
  {
    const TInstanceLock Lock(Name);
    ASSERT_TRUE(Lock.Taken());
    EXPECT_EQ(ChildTries(Name), 1);
  }
  EXPECT_EQ(ChildTries(Name), 0);
}

TEST(InstanceLockTest, KilledHolderLeavesTheLockFree) {
  const std::string Name = UniqueName("killed");
  THolder Holder;
  ASSERT_TRUE(Holder.Start(Name));
  EXPECT_FALSE(TInstanceLock(Name).Taken());
  Holder.Kill();
  EXPECT_TRUE(TInstanceLock(Name).Taken());
}

// A program started by the holder (a document viewer) must not inherit the
// lock and keep it after the holder has gone.
TEST(InstanceLockTest, StartedProgramsDoNotInheritTheLock) {
  const std::string Name = UniqueName("exec");
  pid_t Child = -1;
  {
    const TInstanceLock Lock(Name);
    ASSERT_TRUE(Lock.Taken());
    Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until the child has exec'd (its command line shows sleep).
    const std::string Cmdline = "/proc/" + std::to_string(Child) + "/cmdline";
    ASSERT_TRUE(WaitUntil([&] {
      FILE* F = std::fopen(Cmdline.c_str(), "r");
      if (!F) return false;
      char Buffer[16] = {};
      const size_t Got = std::fread(Buffer, 1, sizeof Buffer - 1, F);
      std::fclose(F);
      return Got > 0 && std::string(Buffer) == "sleep";
    }));
  }
  const bool FreeAfterHolder = TInstanceLock(Name).Taken();
  kill(Child, SIGKILL);
  waitpid(Child, nullptr, 0);
  EXPECT_TRUE(FreeAfterHolder);
}

}  // namespace
