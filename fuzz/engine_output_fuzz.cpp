// The readers of an engine's output on hostile bytes: the standard error tail, the
// failure detail made of it, and the progress lines.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base.h"
#include "scheduler/scheduler.h"

using namespace vantorix;

namespace {

// A descriptor that reads back `bytes`, the way a pipe from the engine would.
platform::Fd stream_of(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("engine-output", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return platform::Fd(fd);
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t chars = 0;
  for (char c : utf8) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

// The detail shown to users: UTF-8, at most 600 characters after an ellipsis.
void check_detail(std::string_view detail) {
  if (!base::is_valid_utf8(detail)) std::abort();
  if (count_chars(detail) > 601) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string tail = scheduler::read_stderr_tail(stream_of(data, size));
  // At most 6 lines, none blank, none longer than 4 KiB and the mark of its cut, all UTF-8.
  if (!base::is_valid_utf8(tail)) std::abort();
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos <= tail.size() && !tail.empty();) {
    std::size_t nl = tail.find('\n', pos);
    if (nl == std::string::npos) nl = tail.size();
    if (base::trim(std::string_view(tail).substr(pos, nl - pos)).empty()) std::abort();
    if (nl - pos > scheduler::LineSplitter::MAX_LINE_BYTES + std::string_view("\u2026").size()) std::abort();
    ++lines;
    pos = nl + 1;
  }
  if (lines > 6) std::abort();
  check_detail(scheduler::condense_stderr_tail(tail));
  check_detail(scheduler::condense_stderr_tail(
      std::string_view(reinterpret_cast<const char*>(data), size)));

  auto [sender, receiver] = scheduler::progress_channel();
  scheduler::read_progress_lines(stream_of(data, size), std::move(sender));
  for (float fraction : receiver.take_all()) {
    if (!(fraction >= 0.0f && fraction <= 0.999f)) std::abort();
  }
  return 0;
}
