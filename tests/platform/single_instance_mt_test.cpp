// The single-instance lock and the activation channel between two copies.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/SingleInstance.h"
#include "tests/fixtures/TempDir.h"

namespace {

using nvk::platform::ActivationListener;
using nvk::platform::SingleInstanceLock;

// Each test gets a runtime folder of its own, so its locks and sockets cannot meet those of a
// running program. The folder is a member and so outlives TearDown, which takes the override away
// first.
class SingleInstanceFixture : public ::testing::Test {
 protected:
  void SetUp() override { nvk::platform::SetRuntimeDirOverride(m_dir.path()); }
  void TearDown() override { nvk::platform::SetRuntimeDirOverride(""); }
  nvk::test::TempDir m_dir;
};

TEST_F(SingleInstanceFixture, SecondHolderIsRefusedUntilTheFirstEnds) {
  SingleInstanceLock first;
  ASSERT_EQ(first.Acquire("KWTBN0_Mutex_305862_Tirnhal"), SingleInstanceLock::State::Acquired);
  // flock is per open file, so a second lock in this process stands in for a second copy.
  SingleInstanceLock second;
  EXPECT_EQ(second.Acquire("KWTBN0_Mutex_305862_Tirnhal"), SingleInstanceLock::State::HeldElsewhere);
  // Another process sees it held too.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SingleInstanceLock other;
    // The answer travels in the exit code. _exit skips the destructors, which matters because the
    // child inherited first's open file: an explicit unlock through it would free the parent's
    // lock too.
    _exit(other.Acquire("KWTBN0_Mutex_305862_Tirnhal") == SingleInstanceLock::State::HeldElsewhere ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  first.Release();
  // The object that was refused before can try again, and it succeeds once the first holder has
  // let go.
  EXPECT_EQ(second.Acquire("KWTBN0_Mutex_305862_Tirnhal"), SingleInstanceLock::State::Acquired);
}

TEST_F(SingleInstanceFixture, AFolderThatCannotHoldTheLockIsUnavailable) {
  nvk::platform::SetRuntimeDirOverride(m_dir / "missing");
  SingleInstanceLock lock;
  // A lock that cannot be created is reported apart from one that another copy holds, so a caller
  // can tell the two situations apart.
  EXPECT_EQ(lock.Acquire("x"), SingleInstanceLock::State::Unavailable);
  EXPECT_FALSE(lock.Held());
}

TEST_F(SingleInstanceFixture, RaiseReachesTheListenerAndNothingElseDoes) {
  std::mutex lock;
  std::condition_variable cv;
  int raised = 0;
  ActivationListener listener;
  ASSERT_TRUE(listener.Start("chan", [&] {
    std::lock_guard<std::mutex> guard(lock);
    ++raised;
    cv.notify_all();
  }));
  // Junk first: other words, a longer datagram starting with "raise", an oversized one.
  std::string path = nvk::platform::ActivationSocketPath("chan");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::string big(4096, 'r');
  // The last item is built with an explicit length of 6 to keep its NUL byte. It shows that the
  // length must match too: a comparison that stops at the NUL would take it for raise.
  for (const std::string& junk : {std::string("quit"), std::string("raisee"), std::string("rais"), big,
                                  std::string("raise\0", 6)}) {
    ASSERT_EQ(sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address),
              static_cast<ssize_t>(junk.size()));
  }
  close(fd);
  // Datagrams are read from the socket in the order they were queued, so the five junk ones are
  // handled before this one. That makes the dropped count below exact once the raise has been
  // seen.
  EXPECT_TRUE(nvk::platform::SendActivation("chan"));
  {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers a callback that ran before the wait began, when its notification would
    // already be lost.
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(5), [&] { return raised == 1; }));
  }
  EXPECT_EQ(listener.Dropped(), 5);
  listener.Stop();
  EXPECT_FALSE(nvk::platform::SendActivation("chan"));
  EXPECT_EQ(raised, 1);
}

TEST_F(SingleInstanceFixture, NoListenerMeansNoDelivery) {
  EXPECT_FALSE(nvk::platform::SendActivation("nobody"));
}

}  // namespace
