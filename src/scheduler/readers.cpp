/*
 * Drains an engine's pipes on reader threads: stderr goes into a StderrTail that keeps the last
 * non-blank lines and, apart, the lines marked as notes; stdout is parsed as key=value lines whose
 * times become progress fractions, queued for a ProgressReceiver. Each reader records whether it
 * is blocked in read and how many reads have returned, so wait_for_reader can tell a reader still
 * getting bytes from one stuck on a pipe that another process holds open. condense_stderr_tail
 * turns a tail into a short detail text.
 */
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/base.h"
#include "scheduler/scheduler.h"

namespace vantorix::scheduler {

namespace {

constexpr std::size_t READ_BUFFER = 8192;
constexpr std::size_t DETAIL_CHARS = 600;

// Calls `on_bytes` with what each read of the pipe returns, until the end of the stream (or
// a read error). `on_wait` is told when the reader starts (true) and stops (false) waiting for
// the pipe. The pipe is closed when the stream has ended.
template <class OnBytes, class OnWait>
void read_to_end(platform::Fd pipe, OnBytes on_bytes, OnWait on_wait) {
  char buffer[READ_BUFFER];
  for (;;) {
    // on_wait brackets only the blocking read, so `waiting` is true just while the reader sits in
    // read.
    on_wait(true);
    const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    on_wait(false);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, broken pipe or a read error
    on_bytes(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// Decimal digits with an optional leading "+", fitting 64 unsigned bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // "+5" gives 5; "", "+", "-5", "1.5", "12abc" and anything above the 64-bit maximum give
  // nullopt, since from_chars must use all the text and reports overflow.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace detail {

bool wait_for_reader(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                     const ReaderProgress& reader, std::chrono::milliseconds quiet,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t reads = reader.reads;
  // Waits in slices of `quiet` and returns true once the reader is done; a slice in which the
  // reader was blocked in read and no read returned gives false at once, as does passing `limit`.
  // With quiet 100 ms, a reader still getting bytes is waited on until the limit.
  while (!changed.wait_for(lock, quiet, [&] { return reader.done; })) {
    // Waited on an empty pipe all along: whoever still holds it is not the engine.
    if (reader.waiting && reader.reads == reads) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    reads = reader.reads;
  }
  return true;
}

void note_wait(ReaderProgress& reader, bool waiting) {
  reader.waiting = waiting;
  // Every returned read counts, an interrupted or a final empty one too, so an unchanged count
  // means no read came back.
  if (!waiting) ++reader.reads;
}

}  // namespace detail

std::pair<ProgressSender, ProgressReceiver> progress_channel() {
  auto queue = std::make_shared<detail::ProgressQueue>();
  return {ProgressSender(queue), ProgressReceiver(queue)};
}

// Marks the sender done under the lock, then wakes every wait_for_sender; a sender without a queue
// does nothing.
ProgressSender::~ProgressSender() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->sender.done = true;
  }
  queue_->sender_gone.notify_all();
}

void ProgressSender::waiting(bool waiting) {
  std::lock_guard lock(queue_->mutex);
  detail::note_wait(queue_->sender, waiting);
}

bool ProgressSender::send(float fraction) {
  std::lock_guard lock(queue_->mutex);
  // Once the receiver is gone each fraction is dropped and false returned, while the reading goes
  // on.
  if (!queue_->receiver_open) return false;
  queue_->fractions.push_back(fraction);
  return true;
}

ProgressReceiver::~ProgressReceiver() {
  if (!queue_) return;
  // Closing under the lock makes every later send fail, and drops fractions that will never be
  // taken.
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_open = false;
  queue_->fractions.clear();
}

std::vector<float> ProgressReceiver::take_all() {
  std::lock_guard lock(queue_->mutex);
  // Copied and cleared under one lock, so each fraction is returned by one take_all only.
  std::vector<float> out(queue_->fractions.begin(), queue_->fractions.end());
  queue_->fractions.clear();
  return out;
}

bool ProgressReceiver::wait_for_sender(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  std::unique_lock lock(queue_->mutex);
  return detail::wait_for_reader(lock, queue_->sender_gone, queue_->sender, quiet, limit);
}

void LineTail::feed(std::string_view bytes) {
  splitter_.feed(bytes, [this](std::string_view line) { keep(line); });
}

void LineTail::finish() {
  splitter_.finish([this](std::string_view line) { keep(line); });
}

void LineTail::keep(std::string_view line) {
  line = base::trim_end(line);
  // Lines blank after trimming the end are skipped and take no slot.
  if (line.empty()) return;
  lines_[next_].assign(line);
  // A ring: next_ is the slot to write and count_ stops at LINES, so the oldest line is
  // overwritten.
  next_ = (next_ + 1) % LINES;
  if (count_ < LINES) ++count_;
}

std::string LineTail::text() const {
  std::string text;
  for (std::size_t i = 0; i < count_; ++i) {
    if (i > 0) text += '\n';
    text += lines_[(next_ + LINES - count_ + i) % LINES];
  }
  return text;
}

void EngineNotes::add(std::string note) {
  // Past MAX_NOTES a note is only counted, and lines() then ends with a summary such as "… and
  // 99980 more notes".
  if (kept_.size() < MAX_NOTES) {
    kept_.push_back(std::move(note));
  } else {
    ++unkept_;
  }
}

void EngineNotes::add(const EngineNotes& later) {
  // Merged through add, so the limit holds across both; the later notes' own unkept count is added
  // as it is.
  for (const std::string& note : later.kept_) add(note);
  unkept_ += later.unkept_;
}

std::vector<std::string> EngineNotes::lines() const {
  std::vector<std::string> lines = kept_;
  if (unkept_ == 1) lines.push_back("\u2026 and 1 more note");
  if (unkept_ > 1) lines.push_back(fmt::format("\u2026 and {} more notes", unkept_));
  return lines;
}

void NoteLines::feed(std::string_view bytes) {
  splitter_.feed(bytes, [this](std::string_view line) { keep(line); });
}

void NoteLines::finish() {
  splitter_.finish([this](std::string_view line) { keep(line); });
}

void NoteLines::keep(std::string_view line) {
  // Only lines that begin exactly with PREFIX are notes, and the prefix is dropped.
  if (!line.starts_with(PREFIX)) return;
  line.remove_prefix(PREFIX.size());
  std::string clean;
  std::size_t chars = 0;
  bool cut = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t start = pos;
    const char32_t c = base::decode_utf8_at(line, pos);
    // Tabs become spaces, unprintable characters are dropped and not counted, and every other
    // character is copied as its own bytes.
    if (c == U'\t') {
      clean += ' ';
    } else if (base::is_unprintable(c)) {
      continue;
    } else {
      clean.append(line, start, pos - start);
    }
    // Counted on what is kept; a few more than the limit leave room for the trim below.
    if (++chars > NOTE_CHARS + 1) {
      cut = true;
      break;
    }
  }
  std::string text(base::trim(clean));
  if (text.empty()) return;
  // Cut to NOTE_CHARS characters, on a character boundary.
  std::size_t kept = 0;
  // Only lead bytes, those not of the form 10xxxxxx, are counted; at the byte that starts
  // character NOTE_CHARS plus one the text is cut, so no character is split: 700 two-byte
  // characters keep 600, 1200 bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (kept++ == NOTE_CHARS) {
      text.resize(i);
      cut = true;
      break;
    }
  }
  // A cut note loses the white space the cut left at its end and gains one ellipsis.
  if (cut) text = std::string(base::trim_end(text)) + "\u2026";
  notes_.add(std::move(text));
}

std::string StderrTail::text() const {
  std::lock_guard lock(mutex_);
  return lines_.text();
}

EngineNotes StderrTail::notes() const {
  std::lock_guard lock(mutex_);
  return notes_.notes();
}

bool StderrTail::wait_for_end(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return detail::wait_for_reader(lock, ended_, reader_, quiet, limit);
}

void read_stderr_tail_into(platform::Fd stderr_pipe, std::shared_ptr<StderrTail> tail) {
  read_to_end(
      std::move(stderr_pipe),
      [&](std::string_view bytes) {
        // Each chunk is fed to the tail and the notes under one lock, so text() and notes() never
        // see half a chunk.
        std::lock_guard lock(tail->mutex_);
        tail->lines_.feed(bytes);
        tail->notes_.feed(bytes);
      },
      [&](bool waiting) {
        std::lock_guard lock(tail->mutex_);
        detail::note_wait(tail->reader_, waiting);
      });
  {
    // Partial last lines are flushed and done set under the lock, before the waiters are woken.
    std::lock_guard lock(tail->mutex_);
    tail->lines_.finish();
    tail->notes_.finish();
    tail->reader_.done = true;
  }
  tail->ended_.notify_all();
}

std::string read_stderr_tail(platform::Fd stderr_pipe) {
  auto tail = std::make_shared<StderrTail>();
  // Reads on the calling thread until every writer of the pipe has closed it.
  read_stderr_tail_into(std::move(stderr_pipe), tail);
  return tail->text();
}

void read_progress_lines(platform::Fd stdout_pipe, ProgressSender sender) {
  // The float nearest 0.999, a little above it: progress never reaches 1.0 here.
  constexpr float cap = 0.999f;
  std::optional<std::uint64_t> total;
  const auto on_line = [&](std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = base::trim(line.substr(0, eq));
    const auto value = parse_number(base::trim(line.substr(eq + 1)));
    if (!value) return;
    // A zero duration is ignored, so no out time is divided by zero; a later nonzero one replaces
    // the earlier, and out times before any duration are dropped.
    if (key == "mc_duration_us") {
      if (*value != 0) total = *value;
    } else if ((key == "out_time_us" || key == "out_time_ms") && total) {
      // out_time_ms is divided by the same total as out_time_us: 250000 over 1000000 gives 0.25.
      float fraction = static_cast<float>(static_cast<double>(*value) / static_cast<double>(*total));
      if (fraction > cap) fraction = cap;
      (void)sender.send(fraction);  // a receiver that has gone does not stop the reading
    }
  };
  LineSplitter lines;
  read_to_end(
      std::move(stdout_pipe), [&](std::string_view bytes) { lines.feed(bytes, on_line); },
      [&](bool waiting) { sender.waiting(waiting); });
  lines.finish(on_line);
}

std::string condense_stderr_tail(std::string_view tail_text) {
  // Text that is not valid UTF-8 is read through a lossy copy; valid text is used where it lies.
  const std::string safe = base::is_valid_utf8(tail_text) ? std::string() : base::utf8_lossy(tail_text);
  const std::string_view tail = safe.empty() ? tail_text : std::string_view(safe);
  std::string joined;
  std::size_t pos = 0;
  // `pos <= size` takes in a last piece without a line end; each piece is trimmed and blank ones
  // dropped.
  while (pos <= tail.size()) {
    std::size_t nl = tail.find('\n', pos);
    if (nl == std::string_view::npos) nl = tail.size();
    const std::string_view piece = base::trim(tail.substr(pos, nl - pos));
    if (!piece.empty()) {
      if (!joined.empty()) joined += '\n';
      joined += piece;
    }
    pos = nl + 1;
  }
  std::string_view result = base::trim(joined);

  // Count characters (code points) from the end.
  std::size_t chars = 0;
  std::size_t cut = result.size();
  // Walks back over lead bytes, `cut` marking where the last counted character starts; at
  // character 601 from the end the last 600 stay behind an ellipsis, so 100 'a' then 600 'b' give
  // the ellipsis and the 600 'b'.
  for (std::size_t i = result.size(); i > 0; --i) {
    const unsigned char byte = static_cast<unsigned char>(result[i - 1]);
    if ((byte & 0xC0) != 0x80) {
      if (++chars > DETAIL_CHARS) return "\u2026" + std::string(result.substr(cut));
      cut = i - 1;
    }
  }
  return std::string(result);
}

}  // namespace vantorix::scheduler
