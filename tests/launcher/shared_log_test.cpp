// The launcher's shared-memory log: appends up to the capacity, flushes, openers, the mutex held
// by another process, and a used length that another process corrupted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "launcher/FileMappingLog.h"
#include "platform/NamedObjects.h"
#include "tests/fixtures/TempDir.h"
#include "tests/launcher/LauncherTestSupport.h"

namespace {

// Checks the launcher's shared log from the outside, through return values, the bytes in the
// flushed file and the length word in shared memory. Each test builds its log on the fixture's
// area and mutex names, and the helpers map the same area a second time to read or overwrite the
// first four bytes, which hold the used length. Two tests fork, so that another process opens the
// area or holds the mutex. The last test leaves the log aside and exercises the named lock and
// semaphore directly.
class SharedLog : public ::testing::Test {
 protected:
  // Must run before any lock is opened, because lock files are created under this directory; the
  // last test finds them there as name.lock.
  void SetUp() override { nvk::platform::SetRuntimeDirOverride(temp.path()); }
  void TearDown() override {
    nvk::platform::SharedMemory::Unlink(area);
    nvk::platform::SetRuntimeDirOverride("");
  }
  uint32_t Used(const CFileMappingLog&) {
    nvk::platform::SharedMemory view;
    EXPECT_TRUE(view.Open(area, nvk::launcher::kLogAreaSize, false));
    uint32_t used = 0;
    if (view.Data() != nullptr) std::memcpy(&used, view.Data(), 4);
    return used;
  }
  void SetUsed(uint32_t value) {
    nvk::platform::SharedMemory view;
    ASSERT_TRUE(view.Open(area, nvk::launcher::kLogAreaSize, false));
    std::memcpy(view.Data(), &value, 4);
  }
  nvk::test::TempDir temp;
  std::string area = nvk::test::UniqueObjectName("area");
  // Drops the first character, the slash that the area name keeps for its place under /dev/shm.
  std::string mutex = nvk::test::UniqueObjectName("mutex").substr(1);
};

TEST_F(SharedLog, AppendsExactlyTheFreeSpace) {
  CFileMappingLog log(1, area, mutex);
  ASSERT_TRUE(log.HasView());
  EXPECT_EQ(log.Configure(7), 1);
  EXPECT_EQ(log.Write("abc", 0), 0);
  EXPECT_EQ(log.Write(nullptr, 3), 0);
  EXPECT_EQ(log.Write("hello", 5), 1);
  // The capacity left is the area minus the 4-byte length word and the 5 bytes of "hello".
  const size_t free = nvk::launcher::kLogAreaSize - 4 - 5;
  std::vector<char> big(free + 1, 'z');
  // One byte too many is refused whole: the used length stays 5 rather than growing by the part
  // that would fit.
  EXPECT_EQ(log.Write(big.data(), static_cast<unsigned>(free + 1)), 0);
  EXPECT_EQ(Used(log), 5u);
  EXPECT_EQ(log.Write(big.data(), static_cast<unsigned>(free)), 1);
  EXPECT_EQ(Used(log), nvk::launcher::kLogAreaSize - 4);
  EXPECT_EQ(log.Write("x", 1), 0);
  EXPECT_EQ(Used(log), nvk::launcher::kLogAreaSize - 4);
}

TEST_F(SharedLog, FlushWritesTheUsedBytesOnce) {
  CFileMappingLog log(1, area, mutex);
  ASSERT_EQ(log.Write("first ", 6), 1);
  ASSERT_EQ(log.Write("second", 6), 1);
  const std::string path = temp / "out.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(log.FlushToFile(fd), 1);
  EXPECT_EQ(Used(log), 0u);
  // With a used length of 0 a flush still succeeds but adds nothing, so the file holds the text
  // only once.
  EXPECT_EQ(log.FlushToFile(fd), 1);
  close(fd);
  EXPECT_EQ(nvk::test::ReadAll(path), "first second");
  EXPECT_EQ(log.FlushToFile(GetLogFileHandle()), 0);
  EXPECT_EQ(GetLogFileHandle(), -1);
}

TEST_F(SharedLog, AnOpenerEmptiesTheArea) {
  CFileMappingLog log(1, area, mutex);
  ASSERT_EQ(log.Write("kept?", 5), 1);
  pid_t pid = fork();
  if (pid == 0) {
    CFileMappingLog opener(0, area, mutex);
    // _exit ends the child without running the test framework's exit handlers or the fixture's
    // teardown, which would unlink the area the parent still uses.
    _exit(opener.HasView() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Used(log), 0u);
  // The area is created 0600.
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + area).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SharedLog, AnotherHolderOfTheMutexMakesWritesFailUntilItDies) {
  CFileMappingLog log(1, area, mutex);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    nvk::platform::NamedLock lock;
    if (!lock.Open(mutex) || !lock.Acquire(0)) _exit(1);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 instead
  // of blocking forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(log.Write("blocked", 7), 0);
  // The writer waited for the mutex before giving up (the exact bound is not asserted).
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));
  kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child guarantees that it is gone, and its hold on the mutex with it, before the
  // next write.
  waitpid(pid, &status, 0);
  EXPECT_EQ(log.Write("free", 4), 1);
}

TEST_F(SharedLog, ACorruptedUsedLengthIsNeverTrusted) {
  CFileMappingLog log(1, area, mutex);
  const std::string path = temp / "out.log";
  // The largest valid length is the area size minus 4, so minus 3 is the first bad one. 0xFFFFFFFF
  // also catches 32-bit wraparound: adding the 1 byte to write would give 0, which looks like
  // plenty of room.
  for (uint32_t bad : {0xFFFFFFFFu, static_cast<uint32_t>(nvk::launcher::kLogAreaSize - 3),
                       static_cast<uint32_t>(nvk::launcher::kLogAreaSize)}) {
    SetUsed(bad);
    EXPECT_EQ(log.Write("x", 1), 0);
    EXPECT_EQ(Used(log), bad);
    // O_TRUNC empties the file each round, so the check below sees only what this flush wrote.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(log.FlushToFile(fd), 0);
    close(fd);
    EXPECT_EQ(nvk::test::ReadAll(path), "");
  }
  // At the edge the whole area can be flushed.
  SetUsed(static_cast<uint32_t>(nvk::launcher::kLogAreaSize - 4));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_EQ(log.FlushToFile(fd), 1);
  close(fd);
}

// Named objects that another user could have planted: a lock file replaced by a symbolic link or
// a FIFO is neither followed nor waited on; a semaphore posted many times is drained.
TEST_F(SharedLog, PlantedLockFilesAndManyPosts) {
  const std::string target = temp / "target";
  std::ofstream(target) << "x";
  ASSERT_EQ(symlink(target.c_str(), (temp / "linked.lock").c_str()), 0);
  nvk::platform::NamedLock linked;
  EXPECT_FALSE(linked.Open("linked"));
  ASSERT_EQ(mkfifo((temp / "fifo.lock").c_str(), 0600), 0);
  nvk::platform::NamedLock fifo;
  EXPECT_FALSE(fifo.Open("fifo"));
  EXPECT_EQ(nvk::test::ReadAll(target), "x");
  nvk::platform::NamedLock fresh;
  ASSERT_TRUE(fresh.Open("fresh"));
  struct stat st {};
  ASSERT_EQ(stat((temp / "fresh.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string name = nvk::test::UniqueObjectName("posts");
  nvk::platform::NamedSemaphore sem;
  ASSERT_TRUE(sem.Open(name));
  for (int i = 0; i < 1000; ++i) sem.Post();
  EXPECT_EQ(sem.Drain(), 1000);
  EXPECT_FALSE(sem.TryWait());
  // On Linux a semaphore named "/posts" appears as /dev/shm/sem.posts, hence the dropped slash.
  ASSERT_EQ(stat(("/dev/shm/sem." + name.substr(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  nvk::platform::NamedSemaphore::Unlink(name);
}

}  // namespace
