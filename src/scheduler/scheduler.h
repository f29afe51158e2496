// Running engines: the permit pools that bound how many conversions run at once, the flag
// that asks running work to stop, and the runner that starts one engine wrapper program on
// one file, reads its progress and error output, and commits its output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "engine-registry/engine_registry.h"
#include "platform/platform.h"

namespace vantorix::scheduler {

// ---- permits ------------------------------------------------------------------------

// A counting semaphore. Waiting threads are not served in arrival order.
class PermitPool {
 public:
  explicit PermitPool(std::size_t permits) : permits_(permits) {}
  PermitPool(const PermitPool&) = delete;
  PermitPool& operator=(const PermitPool&) = delete;

  std::size_t available() const;

 private:
  friend void acquire_permit(PermitPool& pool);
  friend void release_permit(PermitPool& pool);

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t permits_;
};

// Light work and heavy work (routes of class `Heavy`) draw from separate pools.
struct PermitPools {
  PermitPool light;
  PermitPool heavy;
};

// max(1, C - 2) light permits for C logical processors (0 counts as 1).
std::size_t light_permits_for(unsigned logical_processors);

// A new pair: the light pool sized from this machine, one heavy permit.
PermitPools init_permit_pools();

// The process-wide pair, made on first use.
PermitPools& PERMIT_POOLS();

// The sizes a new pair gets on this machine: (light, heavy).
std::pair<std::size_t, std::size_t> default_concurrency();

// Waits, without a limit, until one permit is free and takes it.
void acquire_permit(PermitPool& pool);
// Gives one permit back and wakes one waiting thread.
void release_permit(PermitPool& pool);

// Holds one permit for its lifetime.
class PermitGuard {
 public:
  explicit PermitGuard(PermitPool& pool) : pool_(&pool) { acquire_permit(pool); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard() { release_permit(*pool_); }

 private:
  PermitPool* pool_;
};

// ---- cancellation -------------------------------------------------------------------

// Shared by everyone who holds a copy. Once set it stays set.
class CancelFlag {
 public:
  bool is_set() const { return flag_->load(std::memory_order_relaxed); }
  void set() const { flag_->store(true, std::memory_order_relaxed); }

 private:
  friend CancelFlag new_cancel_flag();
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

CancelFlag new_cancel_flag();

// ---- engine output readers ----------------------------------------------------------

// An unbounded channel of progress fractions: one sender, one receiver. Either side may
// go away first; a send to a dropped receiver is lost.
class ProgressSender;
class ProgressReceiver;
std::pair<ProgressSender, ProgressReceiver> progress_channel();

namespace detail {
// How far a reader thread has come, for a runner that waits for it to finish after its
// engine has ended: guarded by the mutex of what holds it.
struct ReaderProgress {
  bool done = false;
  bool waiting = false;     // the reader is waiting for the pipe
  std::uint64_t reads = 0;  // reads that have returned
};
// Waits on `changed` until the reader is done (true), or until it has waited on an empty pipe
// for a whole `quiet` span (a process that outlived the engine holds the pipe open), or at
// most `limit` (false).
bool wait_for_reader(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                     const ReaderProgress& reader, std::chrono::milliseconds quiet,
                     std::chrono::milliseconds limit);

struct ProgressQueue {
  std::mutex mutex;
  std::condition_variable sender_gone;
  std::deque<float> fractions;
  bool receiver_open = true;
  ReaderProgress sender;  // done once the sender has gone
};
}  // namespace detail

class ProgressSender {
 public:
  ProgressSender(ProgressSender&&) = default;
  ProgressSender& operator=(ProgressSender&&) = default;
  ~ProgressSender();
  // False when the receiver has gone.
  bool send(float fraction);
  // The sending reader starts (true) or stops (false) waiting for its pipe.
  void waiting(bool waiting);

 private:
  friend std::pair<ProgressSender, ProgressReceiver> progress_channel();
  explicit ProgressSender(std::shared_ptr<detail::ProgressQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::ProgressQueue> queue_;
};

class ProgressReceiver {
 public:
  ProgressReceiver(ProgressReceiver&&) = default;
  ProgressReceiver& operator=(ProgressReceiver&&) = default;
  ~ProgressReceiver();
  // Every fraction waiting now, oldest first; never blocks.
  std::vector<float> take_all();
  // Waits until the sender has gone (true), or until its reader has waited on an empty pipe
  // for a whole `quiet` span, or at most `limit` (false).
  bool wait_for_sender(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

 private:
  friend std::pair<ProgressSender, ProgressReceiver> progress_channel();
  explicit ProgressReceiver(std::shared_ptr<detail::ProgressQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::ProgressQueue> queue_;
};

// Cuts a stream into lines as its bytes come, in bounded memory whatever the stream holds. A
// line ends at "\n", which is removed with a "\r" before it; bytes after the last "\n" form a
// last line at `finish`. A line longer than MAX_LINE_BYTES is cut there, on a UTF-8 character
// boundary (so the kept part is still UTF-8), "\u2026" marks the cut, and the rest of it is
// thrown away. A line that is not UTF-8 either stops the splitter (`Stop`: from it on,
// nothing more is passed on) or is passed on with what is not UTF-8 replaced by U+FFFD
// (`Replace`), as the program shows any text from outside.
class LineSplitter {
 public:
  static constexpr std::size_t MAX_LINE_BYTES = 4096;
  enum class BadUtf8 { Stop, Replace };

  explicit LineSplitter(BadUtf8 bad_utf8 = BadUtf8::Stop) : bad_utf8_(bad_utf8) {}

  // Calls `on_line(std::string_view)` for each line that `bytes` completes.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line);
  // The stream has ended.
  template <class OnLine>
  void finish(OnLine&& on_line);
  // A line was not UTF-8: the rest of the stream is ignored.
  bool stopped() const { return stopped_; }

 private:
  // Passes on a line that has ended, or the first MAX_LINE_BYTES + 1 bytes of one that
  // `overflows`.
  template <class OnLine>
  void pass_on(std::string_view line, bool overflows, OnLine& on_line);

  // Passes on `line` as it is when it is UTF-8; otherwise stops, or passes on its replacement.
  template <class OnLine>
  void pass_on_text(std::string_view line, std::string_view mark, OnLine& on_line);

  BadUtf8 bad_utf8_;
  std::string pending_;   // the start of a line whose end has not come yet (MAX_LINE_BYTES + 1 at most)
  std::string cut_line_;  // the kept part of a cut line and its mark, or a line made UTF-8
  bool skipping_ = false;  // in the thrown-away rest of a cut line
  bool stopped_ = false;
};

// What a stream's last lines say, as error output is shown: the last 6 non-blank lines, white
// space at their ends removed, cut as LineSplitter cuts them. Memory stays bounded (6 lines of
// at most 4 KiB) however much is written.
class LineTail {
 public:
  static constexpr std::size_t LINES = 6;
  void feed(std::string_view bytes);
  void finish();
  // The kept lines, oldest first, joined by "\n"; empty when none was kept.
  std::string text() const;

 private:
  void keep(std::string_view line);
  LineSplitter splitter_;
  std::string lines_[LINES];  // a ring: reused, so a long stream allocates nothing per line
  std::size_t count_ = 0;
  std::size_t next_ = 0;
};

// Notes as the user is told them: the first MAX_NOTES in the order they came, the rest only
// counted and told as "\u2026 and N more notes". The notes of every step of one conversion are
// gathered in one, so that a conversion tells at most MAX_NOTES whatever its steps.
class EngineNotes {
 public:
  static constexpr std::size_t MAX_NOTES = 20;
  // Kept while fewer than MAX_NOTES are, else counted.
  void add(std::string note);
  // Notes that were counted, not kept, elsewhere.
  void add_unkept(std::uint64_t count) { unkept_ += count; }
  // The notes of a later step: its kept ones, then its count.
  void add(const EngineNotes& later);
  const std::vector<std::string>& kept() const { return kept_; }
  std::uint64_t unkept() const { return unkept_; }
  // The kept notes, and "\u2026 and N more notes" last when more came.
  std::vector<std::string> lines() const;

 private:
  std::vector<std::string> kept_;
  std::uint64_t unkept_ = 0;
};

// The notes among a stream's lines: a line that begins with exactly "note: " tells the user
// what a conversion that succeeded left out or changed. The text after the prefix is kept
// with what is not UTF-8 replaced by U+FFFD, its unprintable characters (base::is_unprintable)
// removed (a tab becomes a space) and white space trimmed, cut to NOTE_CHARS characters
// (marked "\u2026"). Lines are cut as LineSplitter does; a line that is not UTF-8 hides no
// note after it.
class NoteLines {
 public:
  static constexpr std::string_view PREFIX = "note: ";
  static constexpr std::size_t MAX_NOTES = EngineNotes::MAX_NOTES;
  static constexpr std::size_t NOTE_CHARS = 600;
  void feed(std::string_view bytes);
  void finish();
  const EngineNotes& notes() const { return notes_; }

 private:
  void keep(std::string_view line);
  LineSplitter splitter_{LineSplitter::BadUtf8::Replace};
  EngineNotes notes_;
};

// Both readers read their pipe to the end of the stream, through a LineSplitter. From the
// first line that is not UTF-8 on, the error tail and the progress keep nothing (what they
// gathered before it stands), but the notes go on; and reading goes on, so that the engine
// never fails on a broken pipe or blocks on a full one.

// What the standard-error reader of one engine has gathered: its LineTail, and its notes.
// Shared with the runner, which may take them before the stream has ended.
class StderrTail {
 public:
  // The lines so far, oldest first, joined by "\n".
  std::string text() const;
  // The notes so far (NoteLines::notes).
  EngineNotes notes() const;
  // Waits until the stream has ended (true), or until the reader has waited on an empty pipe
  // for a whole `quiet` span (a process that outlived the engine holds the pipe open), or at
  // most `limit` (false).
  bool wait_for_end(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

 private:
  friend void read_stderr_tail_into(platform::Fd stderr_pipe, std::shared_ptr<StderrTail> tail);
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  LineTail lines_;
  NoteLines notes_;
  detail::ReaderProgress reader_;
};

// Reads an engine's standard error to its end into `tail`.
void read_stderr_tail_into(platform::Fd stderr_pipe, std::shared_ptr<StderrTail> tail);

// Reads an engine's standard error to its end and returns the last 6 non-blank lines,
// oldest first, joined by "\n".
std::string read_stderr_tail(platform::Fd stderr_pipe);

// Reads an engine's progress lines ("mc_duration_us=", "out_time_us=", "out_time_ms=") and
// sends each fraction of the work done (at most 0.999) on the channel.
void read_progress_lines(platform::Fd stdout_pipe, ProgressSender sender);

// The failure detail made of an error tail: lines trimmed, blank ones dropped, and only
// the last 600 characters, after an ellipsis, when it is longer.
std::string condense_stderr_tail(std::string_view tail);

// ---- free-space watch ---------------------------------------------------------------

// The free space a run leaves on every file system it writes to: 1 GiB or 5 % of the file
// system, whichever is smaller. VANTORIX_FREE_SPACE_MARGIN, a number of bytes, replaces it.
inline constexpr std::uint64_t FREE_SPACE_MARGIN_CAP = std::uint64_t{1} << 30;
inline constexpr unsigned FREE_SPACE_MARGIN_PERCENT = 5;
std::uint64_t free_space_margin(std::uint64_t file_system_size);

// A number of bytes as people read it: "512 bytes", "10.0 MiB", "1.0 GiB".
std::string byte_size_text(std::uint64_t bytes);

// Watches the file systems that a run writes to, so that it can be stopped before one of
// them fills up.
class SpaceWatch {
 public:
  // Watches the file system of each of `folders` (each file system once). One whose space
  // cannot be read is not watched.
  explicit SpaceWatch(const std::vector<std::filesystem::path>& folders);

  // Empty while every watched file system has more than its margin free; else the message
  // that says which folder ran short.
  std::optional<std::string> check();

  // The bytes that the file system of the first folder has lost since the watch began:
  // what the run wrote there, give or take what others wrote or removed meanwhile.
  std::uint64_t used_since_start() const;

 private:
  struct Watched {
    std::filesystem::path folder;
    std::uint64_t device = 0;
    std::uint64_t margin = 0;
    std::uint64_t at_start = 0;
    std::uint64_t now = 0;
  };
  std::vector<Watched> watched_;
};

// The folders a wrapper program that writes `output` writes to: the output's folder and the
// temporary folder, in which each wrapper gets its own TMPDIR.
std::vector<std::filesystem::path> writing_folders(const std::filesystem::path& output);

// ---- engine runner ------------------------------------------------------------------

using ProgressFn = std::function<void(float)>;
// Takes the notes of an engine that succeeded (NoteLines), in the order the engine wrote them.
using NoteFn = std::function<void(EngineNotes)>;

// One engine step.
struct EngineRun {
  engine_registry::Route route;
  std::filesystem::path engine_root;  // the installed pack's folder
  std::filesystem::path input;
  std::filesystem::path output;  // the destination
  common::CollisionPolicy policy = common::CollisionPolicy::Suffix;
  common::ConvertOptions options;
  CancelFlag cancel = new_cancel_flag();
  ProgressFn progress = [](float) {};
  // Given, it gets the engine's notes once its output has been committed; none when it fails.
  NoteFn notes = nullptr;
};

// The default time limits of an engine step by route class.
inline constexpr std::chrono::seconds LIGHT_TIME_LIMIT{600};
inline constexpr std::chrono::seconds HEAVY_TIME_LIMIT{7200};

// How long an engine step of `route` may run: `options.timeout` when set, else the
// default of the route's weight class.
std::chrono::nanoseconds time_limit_for(const engine_registry::Route& route,
                                        const common::ConvertOptions& options);

// Runs one engine wrapper program on one input and commits its output. Returns the path
// the output was committed at. Blocks until the engine has ended; `progress` is called on
// this thread only: 0.0, the engine's own fractions, then 1.0 when it exits with status 0.
// `notes` too is called on this thread, after the commit.
std::expected<std::filesystem::path, common::ConvertError> run_engine(const EngineRun& run);

// Adds the "MC_" variables of `options` to a process about to be started: MC_OCR_LANG,
// MC_QUALITY, MC_RESOLUTION, then every `extra` entry whose key is made of A-Z, 0-9 and "_".
void apply_engine_env(platform::Invocation& invocation, const common::ConvertOptions& options);


// ---- LineSplitter's templates ----------------------------------------------------------

template <class OnLine>
void LineSplitter::feed(std::string_view bytes, OnLine&& on_line) {
  while (!bytes.empty() && !stopped_) {
    const std::size_t end = bytes.find('\n');
    const bool ended = end != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, end);
    bytes.remove_prefix(ended ? end + 1 : bytes.size());
    if (skipping_) {
      skipping_ = !ended;
      continue;
    }
    if (pending_.empty() && ended) {
      pass_on(piece, false, on_line);  // the usual case: a whole line within what was read, not copied
      continue;
    }
    // One byte beyond the limit tells a line that is too long from one that just fits.
    const std::size_t room = MAX_LINE_BYTES + 1 - pending_.size();
    const bool overflows = piece.size() > room;
    pending_.append(piece.substr(0, room));
    if (overflows || ended) {
      pass_on(pending_, overflows, on_line);
      pending_.clear();
      skipping_ = overflows && !ended;
    }
  }
}

template <class OnLine>
void LineSplitter::finish(OnLine&& on_line) {
  if (!stopped_ && !skipping_ && !pending_.empty()) pass_on(pending_, false, on_line);
  pending_.clear();
  skipping_ = false;
}

template <class OnLine>
void LineSplitter::pass_on(std::string_view line, bool overflows, OnLine& on_line) {
  if (!overflows && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() <= MAX_LINE_BYTES) {
    pass_on_text(line, {}, on_line);
    return;
  }
  // Back to the start of the character that the limit cuts: at most 3 continuation bytes in
  // UTF-8 (a line that is not UTF-8 is cut where its bytes stop looking like a character).
  std::size_t cut = MAX_LINE_BYTES;
  while (cut > MAX_LINE_BYTES - 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  pass_on_text(line.substr(0, cut), "\u2026", on_line);
}

template <class OnLine>
void LineSplitter::pass_on_text(std::string_view line, std::string_view mark, OnLine& on_line) {
  if (base::is_valid_utf8(line)) {
    if (mark.empty()) {
      on_line(line);
      return;
    }
    cut_line_.assign(line);
  } else if (bad_utf8_ == BadUtf8::Stop) {
    stopped_ = true;
    return;
  } else {
    cut_line_ = base::utf8_lossy(line);
  }
  cut_line_ += mark;
  on_line(std::string_view(cut_line_));
}

}  // namespace vantorix::scheduler
