#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "scheduler/scheduler.h"

namespace vantorix::scheduler {
namespace {

// A pipe whose read end carries `bytes` and then ends.
platform::Fd pipe_with(const std::string& bytes) {
  platform::ignore_sigpipe();  // a reader that stops early makes the writer fail, not die
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread([fd = fds[1], bytes] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
  return platform::Fd(fds[0]);
}

std::vector<float> progress_of(const std::string& text) {
  auto [sender, receiver] = progress_channel();
  read_progress_lines(pipe_with(text), std::move(sender));
  return receiver.take_all();
}

TEST(ReadStderrTail, KeepsTheLastSixNonBlankLines) {
  struct Case {
    std::string input;
    std::string tail;
  } cases[] = {
      {"a\n\nb\n   \n\t\n \n c", "a\nb\n c"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "5\n6\n7\n8\n9\n10"},
      {"one\r\ntwo  \r\nthree\t", "one\ntwo\nthree"},
      {"good\nfine\nbad \xff\xfe\nlater\n", "good\nfine"},
      {"ok\n\xff\n" + std::string(1 << 20, 'x'), "ok"},  // keeps nothing after it, however much follows
      {"", ""},
      {"x\u2003\u3000\n", "x"},  // Unicode white space at the end
  };
  for (const auto& c : cases) EXPECT_EQ(read_stderr_tail(pipe_with(c.input)), c.tail) << c.input.substr(0, 40);
}

// A line longer than 4 KiB keeps its first 4 KiB, cut between two characters and marked, and
// the lines after it are read as usual.
TEST(ReadStderrTail, CutsLongLinesOnACharacterBoundary) {
  const std::string mark = "\u2026";
  const std::string kib4(4096, 'L');
  struct Case {
    std::string input;
    std::string tail;
  } cases[] = {
      {std::string(100000, 'L') + "\nlast", kib4 + mark + "\nlast"},
      {kib4 + "\n", kib4},
      {kib4 + "\r\nnext", kib4 + "\nnext"},
      {kib4 + "M", kib4 + mark},
      {std::string(4095, 'x') + "\u00e9 and more\nnext", std::string(4095, 'x') + mark + "\nnext"},
      {std::string(4094, 'x') + "\u20ac", std::string(4094, 'x') + mark},
      {"\xff" + kib4 + "\nlater", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stderr_tail(pipe_with(c.input)), c.tail) << c.input.substr(0, 40);
}

TEST(ReadStderrTail, ReadsFarMoreThanAPipeHolds) {
  std::string big;
  for (int i = 0; i < 50000; ++i) big += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(read_stderr_tail(pipe_with(big)),
            "line 49994\nline 49995\nline 49996\nline 49997\nline 49998\nline 49999");
}

std::vector<std::string> notes_of(const std::string& text) {
  auto tail = std::make_shared<StderrTail>();
  read_stderr_tail_into(pipe_with(text), tail);
  return tail->notes().lines();
}

// Notes are lines that begin with exactly "note: "; everything else stays in the tail only.
TEST(ReadStderrNotes, KeepsOnlyNoteLinesCleaned) {
  using Notes = std::vector<std::string>;
  std::string replacements;  // what a note of 5000 stray continuation bytes keeps
  for (std::size_t i = 0; i < NoteLines::NOTE_CHARS; ++i) replacements += "\ufffd";
  struct Case {
    std::string input;
    Notes notes;
  } cases[] = {
      {"noise\nnote: kept page 1 of 3\nnote:no space\nNote: capital\n note: indented\nwarning: x\n"
       "note: second\r\n",
       {"kept page 1 of 3", "second"}},
      {"note: \x1b[31mred\x1b[0m\tand\x07 bell \xc2\x9b" "c1\n", {"[31mred[0m and bell c1"}},
      {"note: a\u202eb\u2066c\n", {"abc"}},
      // Invisible characters that join, split or hide text go as the controls do.
      {"note: a\u2028b\u2029c\u200bd\u200de\u2060f\u2065g\ufeffh\u00adi\n", {"abcdefghi"}},
      {"note:    \nnote: \x01\x02\n", {}},
      {"note: last line without a line end", {"last line without a line end"}},
      // A line that is not UTF-8 is shown as the program shows such text, and hides nothing
      // after it, whether it is a note or any other line, cut or not.
      {"note: good\nnote: caf\xe9.tif \xff\xfe\nnote: after\n", {"good", "caf\ufffd.tif \ufffd\ufffd", "after"}},
      {"warning: \xe9\nnote: after\n", {"after"}},
      {"\xff" + std::string(5000, 'x') + "\nnote: after a long line\n", {"after a long line"}},
      {"note: " + std::string(5000, '\x80') + "\nnote: after\n",
       {replacements + "\u2026", "after"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(notes_of(c.input), c.notes) << c.input.substr(0, 40);
  // The tail holds note lines as any other.
  EXPECT_EQ(read_stderr_tail(pipe_with("note: one\nother\n")), "note: one\nother");
}

TEST(ReadStderrNotes, BoundsTheNumberAndLengthOfNotes) {
  const std::string mark = "\u2026";
  std::string wide;  // 700 two-byte characters: the limit counts characters
  for (int i = 0; i < 700; ++i) wide += "\u00e9";
  std::string wide_kept;
  for (int i = 0; i < 600; ++i) wide_kept += "\u00e9";
  EXPECT_EQ(notes_of("note: " + wide + "\n"), std::vector<std::string>{wide_kept + mark});
  EXPECT_EQ(notes_of("note: " + std::string(600, 'n') + "\n"),
            std::vector<std::string>{std::string(600, 'n')});
  EXPECT_EQ(notes_of("note: " + std::string(100000, 'n') + "\nnote: next\n"),
            (std::vector<std::string>{std::string(600, 'n') + mark, "next"}));

  std::string many;
  for (int i = 0; i < 100000; ++i) many += "note: number " + std::to_string(i) + "\n";
  const auto notes = notes_of(many);
  ASSERT_EQ(notes.size(), NoteLines::MAX_NOTES + 1);
  EXPECT_EQ(notes.front(), "number 0");
  EXPECT_EQ(notes[NoteLines::MAX_NOTES - 1], "number 19");
  EXPECT_EQ(notes.back(), mark + " and 99980 more notes");
  std::string one_more;
  for (int i = 0; i < 21; ++i) one_more += "note: n\n";
  EXPECT_EQ(notes_of(one_more).back(), mark + " and 1 more note");
}

TEST(ReadProgressLines, Fractions) {
  const float cap = 0.999f;
  struct Case {
    std::string input;
    std::vector<float> fractions;
  } cases[] = {
      {"mc_duration_us=1000000\nout_time_us=250000\n", {0.25f}},
      {"mc_duration_us=1000000\nout_time_ms=500000\n", {0.5f}},
      {"mc_duration_us=1000000\nout_time_us=2000000\n", {cap}},
      {"mc_duration_us=1000000\nout_time_us=1000000\n", {cap}},
      {"out_time_us=250000\nmc_duration_us=1000000\n", {}},
      {"mc_duration_us=1000000\nmc_duration_us=0\nout_time_us=500000\n", {0.5f}},
      {"mc_duration_us=1000000\nmc_duration_us=2000000\nout_time_us=500000\n", {0.25f}},
      {"  mc_duration_us =  +1000000 \r\nout_time_us\t=\t250000", {0.25f}},
      {"mc_duration_us=1000000\nout_time_us=-5\nout_time_us=1.5\nout_time_us=12abc\nout_time_us=\n"
       "out_time_us=+\nOUT_TIME_US=100\nout_time_us=18446744073709551616\n",
       {}},
      {"mc_duration_us=1000000\nprogress=continue\nframe=12\nno equals sign\nout_time_us=100000=x\n", {}},
      {"mc_duration_us=4\nout_time_us=1\nout_time_us=2\nout_time_us=3\n", {0.25f, 0.5f, 0.75f}},
      {"mc_duration_us=1000000\nout_time_us=100000\n\xff\nout_time_us=200000\n", {0.1f}},
      {"out_time_us=" + std::string(10000, '1') + "\nmc_duration_us=4\nout_time_us=1\n", {0.25f}},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_of(c.input), c.fractions) << c.input;
}

// The engine's output is drained to its end, so that an engine never blocks on a full pipe.
TEST(ReadProgressLines, KeepsReadingAfterTheReceiverHasGone) {
  platform::ignore_sigpipe();  // a reader that stops early makes the writer fail, not die
  auto [sender, receiver] = progress_channel();
  { auto gone = std::move(receiver); }
  std::string lots = "mc_duration_us=100\n";
  for (int i = 0; i < 20000; ++i) lots += "out_time_us=50\n";  // several times a pipe's room
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::size_t written = 0;
  std::thread writer([&] {
    while (written < lots.size()) {
      const ssize_t n = ::write(fds[1], lots.data() + written, lots.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  read_progress_lines(platform::Fd(fds[0]), std::move(sender));
  writer.join();
  EXPECT_EQ(written, lots.size()) << "the reader stopped before the end of the stream";
}

TEST(CondenseStderrTail, TrimsAndShortens) {
  const std::string ellipsis = "\u2026";
  const std::string long_line = std::string(100, 'a') + std::string(600, 'b');
  const std::string exact(600, 'c');
  std::string wide;  // 700 two-byte characters: the limit counts characters, not bytes
  for (int i = 0; i < 700; ++i) wide += "\u00e9";
  std::string wide_tail;
  for (int i = 0; i < 600; ++i) wide_tail += "\u00e9";
  struct Case {
    std::string tail;
    std::string detail;
  } cases[] = {
      {"  first\n\tsecond  \n   \nthird", "first\nsecond\nthird"},
      {"", ""},
      {" \n \n", ""},
      {long_line, ellipsis + std::string(600, 'b')},
      {exact, exact},
      {wide, ellipsis + wide_tail},
  };
  for (const auto& c : cases) EXPECT_EQ(condense_stderr_tail(c.tail), c.detail) << c.tail.substr(0, 30);
}

}  // namespace
}  // namespace vantorix::scheduler
