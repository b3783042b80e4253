// Writing everything through a pipe while signals interrupt the writer: the write must go on
// after every partial write and every interruption, and deliver the bytes in order.
#include "platform/FileIo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void NoOp(int) {}

TEST(FileIo, WriteFullyContinuesAfterPartialWritesAndSignals) {
  // Without SA_RESTART a signal that arrives while write(2) blocks on a full pipe ends it early:
  // with a partial count when some bytes went through, with EINTR when none did.
  struct sigaction sa {};
  sa.sa_handler = NoOp;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::uint8_t> data(2 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));

  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    ok = nvk::platform::WriteFileFully(fds[1], data.data(), data.size());
    done = true;
    close(fds[1]);  // the reader sees the end even when the write gave up early
  });
  const pthread_t writerHandle = writer.native_handle();
  std::thread signaller([&] {
    while (!done) {
      pthread_kill(writerHandle, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  std::vector<std::uint8_t> got;
  got.reserve(data.size());
  // A slow reader keeps the pipe full, so that the writer often blocks with nothing written and
  // a signal then ends its write(2) with EINTR.
  std::uint8_t buf[4096];
  for (;;) {
    const std::int64_t n = nvk::platform::ReadFileOnce(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // The signaller first: it may only signal a thread that has not been joined yet.
  signaller.join();
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(FileIo, WriteToAClosedPipeFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old), 0);
  EXPECT_FALSE(nvk::platform::WriteFileFully(fds[1], "abc", 3));
  sigaction(SIGPIPE, &old, nullptr);
  close(fds[1]);
}

}  // namespace
