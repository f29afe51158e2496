#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cli.h"

namespace vantorix::cli {
namespace {

// The scheduling state of one of this process's threads ('S' while it waits in the kernel).
char thread_state(pid_t tid) {
  std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// A parent may hand the program a non-blocking pipe; a full one must not cost any line.
TEST(VantorixPrint, AFullNonBlockingStreamLosesNoLine) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, '.');
  std::size_t prefilled = 0;
  for (;;) {
    const ssize_t n = ::write(ends[1], block.data(), block.size());
    if (n < 0) break;
    prefilled += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);

  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += fmt::format("[{}] failed: engine ran out\n", i);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  ASSERT_GE(::dup2(ends[1], STDOUT_FILENO), 0);

  std::atomic<pid_t> writer_tid = 0;
  std::atomic<bool> written = false;
  std::thread writer([&] {
    writer_tid = ::gettid();
    write_stdout(lines);
    written = true;
  });
  // Nothing is read until the writer has returned or waits for room, so the pipe is full
  // whenever it writes.
  while (!written && (writer_tid == 0 || thread_state(writer_tid) != 'S')) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string received;
  char buffer[8192];
  for (;;) {
    const bool finished = written;
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    } else if (finished) {
      break;
    } else {
      pollfd data{ends[0], POLLIN, 0};
      ::poll(&data, 1, 10);
    }
  }
  writer.join();
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(ends[0]);
  ::close(ends[1]);

  ASSERT_EQ(received.size(), prefilled + lines.size());
  EXPECT_EQ(received.substr(prefilled), lines);
}

}  // namespace
}  // namespace vantorix::cli
