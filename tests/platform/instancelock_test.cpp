// The single-instance lock: its file, who can and cannot hold it, that it is
// held exactly as long as the holding process lives, and that a second start
// can tell which process holds it.
#include "platform/instancelock.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillan;

namespace {

struct NameCase {
  const char* Name;
  const char* Dir;
  const char* Lock;
};

const NameCase kNameCases[] = {
    {"FolderWithSeparator", "/opt/q/", "/opt/q/.quillan.lock"},
    {"FolderWithoutSeparator", "/opt/q", "/opt/q/.quillan.lock"},
    {"Root", "/", "/.quillan.lock"},
    {"CurrentFolder", "", ".quillan.lock"},
};

class InstanceLockNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(InstanceLockNameTest, IsAFileInTheFolder) { EXPECT_EQ(InstanceLockName(GetParam().Dir), GetParam().Lock); }

INSTANTIATE_TEST_SUITE_P(Dirs, InstanceLockNameTest, ::testing::ValuesIn(kNameCases), CaseName());

std::string OwnCommandName() {
  std::string Name = ReadWholeFile("/proc/self/comm");
  if (!Name.empty() && Name.back() == '\n') Name.pop_back();
  return Name;
}

std::string Described(pid_t Pid) {
  return "another instance (PID " + std::to_string(Pid) + ", " + OwnCommandName() + ") already runs for this folder";
}

// Runs Try in a forked child and returns its exit code (-1 when it did not
// exit normally).
template <class F>
int InChild(F Try) {
  const pid_t Child = fork();
  if (Child == 0) _exit(Try());
  int Status = 0;
  if (Child < 0 || waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status)) return -1;
  return WEXITSTATUS(Status);
}

// A child that takes a lock and keeps it until it is killed.
class THolder {
public:
  enum class TAnswer { Taken, NotTaken, Failed };
  // Runs Take in the child, which keeps whatever Take opened; returns once
  // Take has told whether the child holds the lock.
  TAnswer Start(const std::function<bool()>& Take) {
    int Ends[2];
    if (pipe(Ends) != 0) return TAnswer::Failed;
    Pid = fork();
    if (Pid == 0) {
      close(Ends[0]);
      const char Answer = Take() ? 'y' : 'n';
      [[maybe_unused]] ssize_t W = write(Ends[1], &Answer, 1);
      for (;;) pause();
    }
    close(Ends[1]);
    char Answer = 0;
    const bool Got = Pid > 0 && read(Ends[0], &Answer, 1) == 1;
    close(Ends[0]);
    return !Got ? TAnswer::Failed : Answer == 'y' ? TAnswer::Taken : TAnswer::NotTaken;
  }
  // The program's own lock; true once the child holds it.
  bool Start(const std::string& Path) {
    return Start([Path] { return (new TInstanceLock(Path))->Taken(); }) == TAnswer::Taken;
  }
  void Kill() {
    if (Pid <= 0) return;
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    Pid = -1;
  }
  pid_t Id() const { return Pid; }
  ~THolder() { Kill(); }

private:
  pid_t Pid = -1;
};

// While one lock of folder A is held, a contender from this process or
// another one tries folder A or a folder of its own. A contender that is
// refused is told that this process holds the lock.
struct ContenderCase {
  const char* Name;
  bool SameFolder;
  bool OtherProcess;
  bool Taken;
};

const ContenderCase kContenderCases[] = {
    {"SameFolderSameProcess", true, false, false},
    {"SameFolderOtherProcess", true, true, false},
    {"OtherFolderSameProcess", false, false, true},
    {"OtherFolderOtherProcess", false, true, true},
};

class InstanceLockContenderTest : public ::testing::TestWithParam<ContenderCase> {};

TEST_P(InstanceLockContenderTest, IsRefusedOnlyInTheHeldFolder) {
  const TTempDir A, B;
  const TInstanceLock Held(InstanceLockName(A.Path()));
  ASSERT_TRUE(Held.Taken());
  EXPECT_EQ(Held.HolderDescription(), "");
  const std::string Path = InstanceLockName(GetParam().SameFolder ? A.Path() : B.Path());
  const pid_t Holder = getpid();
  // 0: taken; 1: refused, naming this process as the holder; 2: refused otherwise.
  auto Try = [&] {
    const TInstanceLock Contender(Path);
    if (Contender.Taken()) return Contender.HolderDescription().empty() ? 0 : 3;
    return Contender.HolderPid() == Holder && Contender.HolderDescription() == Described(Holder) ? 1 : 2;
  };
  EXPECT_EQ(GetParam().OtherProcess ? InChild(Try) : Try(), GetParam().Taken ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Contenders, InstanceLockContenderTest, ::testing::ValuesIn(kContenderCases), CaseName());

TEST(InstanceLockTest, AnotherProcessSeesItTakenUntilTheHolderReleasesIt) {
  const TTempDir Dir;
  const std::string Path = InstanceLockName(Dir.Path());
  auto Try = [&] { return TInstanceLock(Path).Taken() ? 0 : 1; };
  {
    const TInstanceLock Lock(Path);
    ASSERT_TRUE(Lock.Taken());
    EXPECT_EQ(InChild(Try), 1);
  }
  EXPECT_EQ(InChild(Try), 0);
}

TEST(InstanceLockTest, KilledHolderLeavesTheLockFree) {
  const TTempDir Dir;
  const std::string Path = InstanceLockName(Dir.Path());
  THolder Holder;
  ASSERT_TRUE(Holder.Start(Path));
  EXPECT_FALSE(TInstanceLock(Path).Taken());
  Holder.Kill();
  EXPECT_TRUE(TInstanceLock(Path).Taken());
}

// The holder leaves its process number in the file; a refused start reads it
// and names the process with its command name.
TEST(InstanceLockTest, RefusedStartNamesTheHolder) {
  const TTempDir Dir;
  const std::string Path = InstanceLockName(Dir.Path());
  // A longer number of an earlier holder must not leave digits behind.
  WriteWholeFile(Path, "4000000000\n");
  THolder Holder;
  ASSERT_TRUE(Holder.Start(Path));
  EXPECT_EQ(ReadWholeFile(Path), std::to_string(Holder.Id()) + "\n");
  EXPECT_EQ(RecordedLockHolder(Path), Holder.Id());
  const TInstanceLock Second(Path);
  ASSERT_FALSE(Second.Taken());
  EXPECT_EQ(Second.HolderPid(), Holder.Id());
  EXPECT_EQ(Second.HolderDescription(), Described(Holder.Id()));
}

// The lock of the earlier design was an abstract socket name that any local
// user could bind; such a name no longer keeps the program from starting.
TEST(InstanceLockTest, AnAbstractSocketOfTheFoldersChecksumDoesNotMatter) {
  const TTempDir Dir;
  unsigned long long Sum = 0;
  for (unsigned char C : Dir.Path()) Sum += C;
  const std::string Abstract = std::string(1, '\0') + "quillan-c" + std::to_string(Sum);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  std::memcpy(Address.sun_path, Abstract.data(), Abstract.size());
  const int Squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Squatter, 0);
  ASSERT_EQ(bind(Squatter, reinterpret_cast<const sockaddr*>(&Address),
                 socklen_t(offsetof(sockaddr_un, sun_path) + Abstract.size())),
            0);
  EXPECT_TRUE(TInstanceLock(InstanceLockName(Dir.Path())).Taken());
  close(Squatter);
}

// A program started by the holder (a document viewer) must not inherit the
// lock and keep it after the holder has gone.
TEST(InstanceLockTest, StartedProgramsDoNotInheritTheLock) {
  const TTempDir Dir;
  const std::string Path = InstanceLockName(Dir.Path());
  pid_t Child = -1;
  {
    const TInstanceLock Lock(Path);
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
  const bool FreeAfterHolder = TInstanceLock(Path).Taken();
  kill(Child, SIGKILL);
  waitpid(Child, nullptr, 0);
  EXPECT_TRUE(FreeAfterHolder);
}

// What someone able to write the folder may have put under the lock's name.
// Nothing but a regular file is locked or written: the process counts as the
// first, and what stands there is left as it was.
enum class TPlanted { Nothing, LinkToAFile, Fifo, Folder };

struct PlantedCase {
  const char* Name;
  TPlanted What;
  bool Locks;  // a second lock in the folder is refused
};

const PlantedCase kPlantedCases[] = {
    {"Nothing", TPlanted::Nothing, true},
    {"LinkToAFile", TPlanted::LinkToAFile, false},
    {"Fifo", TPlanted::Fifo, false},
    {"Folder", TPlanted::Folder, false},
};

class InstanceLockPlantedTest : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(InstanceLockPlantedTest, OnlyARegularFileOfItsOwnIsLocked) {
  const TTempDir Dir;
  const std::string Path = InstanceLockName(Dir.Path());
  const std::string Target = Dir.File("victim");
  WriteWholeFile(Target, "keep me");
  switch (GetParam().What) {
    case TPlanted::Nothing: break;
    case TPlanted::LinkToAFile: ASSERT_EQ(symlink(Target.c_str(), Path.c_str()), 0); break;
    case TPlanted::Fifo: ASSERT_EQ(mkfifo(Path.c_str(), 0600), 0); break;
    case TPlanted::Folder: ASSERT_EQ(mkdir(Path.c_str(), 0700), 0); break;
  }
  const TInstanceLock First(Path);
  EXPECT_TRUE(First.Taken());
  EXPECT_EQ(TInstanceLock(Path).Taken(), !GetParam().Locks);
  EXPECT_EQ(ReadWholeFile(Target), "keep me");
  if (GetParam().What == TPlanted::Nothing) {
    struct stat Info {};
    ASSERT_EQ(lstat(Path.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, 0600u);
    EXPECT_EQ(RecordedLockHolder(Path), getpid());
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, InstanceLockPlantedTest, ::testing::ValuesIn(kPlantedCases), CaseName());

// A user who may read the folder but not write it cannot hold the lock:
// neither by making the file nor by opening the owner's, whether with the
// program (which then counts as the first and holds nothing) or with a lock
// of its own. The owner still starts.
struct OutsiderCase {
  const char* Name;
  bool FileExists;  // the owner's lock file is there before the outsider tries
  bool Program;     // the outsider runs the program's lock, not a plain flock
};

const OutsiderCase kOutsiderCases[] = {
    {"ProgramWithoutLockFile", false, true},
    {"ProgramWithTheOwnersLockFile", true, true},
    {"FlockWithoutLockFile", false, false},
    {"FlockOnTheOwnersLockFile", true, false},
};

class InstanceLockOutsiderTest : public ::testing::TestWithParam<OutsiderCase> {};

TEST_P(InstanceLockOutsiderTest, CannotKeepTheOwnerFromStarting) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a process as another user";
  }
  const TTempDir Dir;
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0755), 0);
  const std::string Path = InstanceLockName(Dir.Path());
  if (GetParam().FileExists) {
    ASSERT_TRUE(TInstanceLock(Path).Taken());
  }
  const bool Program = GetParam().Program;
  THolder Outsider;
  const THolder::TAnswer Answer = Outsider.Start([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    if (Program) return (new TInstanceLock(Path))->Taken();
    int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) Fd = open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    return Fd >= 0 && flock(Fd, LOCK_EX | LOCK_NB) == 0;
  });
  // The program counts as the first; a plain flock gets nothing to lock.
  EXPECT_EQ(Answer, Program ? THolder::TAnswer::Taken : THolder::TAnswer::NotTaken);
  EXPECT_TRUE(TInstanceLock(Path).Taken());
}

INSTANTIATE_TEST_SUITE_P(Outsiders, InstanceLockOutsiderTest, ::testing::ValuesIn(kOutsiderCases), CaseName());

}  // namespace
