/*
 * Shared fixture and helpers for the real-engine tests. SetUp finds or builds the dev origin and
 * gives each test a fresh folder with data and tmp subfolders; it also points
 * VANTORIX_APP_DATA_DIR and TMPDIR at them. vantorix, sh and measured run child programs in that
 * folder with those same variables, so SetUp must come before them. sample makes inputs on demand:
 * it builds a DNG in memory, runs shell recipes for the rest, and first makes any sample that
 * another one is derived from. The file also finds tools on PATH, builds a header-only PNG, and
 * provides a loopback Listener that reports whether anything connected.
 */
#include "support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/platform.h"

namespace real_engines {

// Returns the first tool that no PATH directory holds as an executable file. An empty list gives
// nullopt, and an unset PATH makes the first tool missing.
std::optional<std::string> missing_tool(const std::vector<std::string>& tools) {
  const char* path = std::getenv("PATH");
  for (const std::string& tool : tools) {
    bool found = false;
    // PATH is re-read from the start for each tool.
    std::istringstream dirs(path ? path : "");
    for (std::string dir; !found && std::getline(dirs, dir, ':');) {
      // Empty PATH entries are skipped, not taken as the current folder.
      if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) found = true;
    }
    if (!found) return tool;
  }
  return std::nullopt;
}

// The address is zero except for family and host, so bind gets port 0 and the kernel picks a free
// port; getsockname then reads that port back.
Listener::Listener() {
  // Non-blocking, so accept4 in connected returns at once when nothing is queued.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // port_ keeps its default value; a socket that was opened is still closed by the destructor.
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(address.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns false when no connection is queued. Otherwise it accepts, closes, and drains every other
// queued connection, so that one call reports them all as one and a later call sees only new ones.
bool Listener::connected() {
  const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return false;
  ::close(connection);
  while (true) {  // more of them count as one
    const int more = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (more < 0) break;
    ::close(more);
  }
  return true;
}

// The folder under the source tree where the dev origin's wrapper programs are kept.
fs::path wrapper_dir() { return fs::path(VANTORIX_SOURCE_DIR) / "tools" / "dev-origin" / "wrappers" / "bin"; }

// Returns the origin at once if its manifest exists. Otherwise it takes an exclusive flock, so
// concurrent test processes build it only once, and checks again under the lock, since another
// process may have finished meanwhile. error is set only when the build fails. An empty path means
// there is still no manifest.
fs::path dev_origin(std::string* error) {
  const fs::path origin = REAL_ENGINES_ORIGIN;
  if (fs::exists(origin / "manifest.json")) return origin;
  // Outcome by hand, outside the ctest fixture: build it, one process at a time.
  fs::create_directories(origin.parent_path());
  const fs::path lock_path = origin.parent_path() / "origin.lock";
  const int lock = ::open(lock_path.c_str(), O_CREAT | O_RDWR, 0644);
  // If the lock file cannot be opened, the build goes ahead without a lock.
  if (lock >= 0) ::flock(lock, LOCK_EX);
  if (!fs::exists(origin / "manifest.json")) {
    const Outcome built =
        run_program(fs::path(VANTORIX_SOURCE_DIR) / "tools" / "dev-origin" / "build-origin",
                    {"--signer", REAL_ENGINES_SIGNER, origin.string()}, origin.parent_path());
    if (built.status != 0 && error) *error = "building the dev origin failed: " + built.err;
  }
  // Closing the descriptor releases the flock.
  if (lock >= 0) ::close(lock);
  return fs::exists(origin / "manifest.json") ? origin : fs::path();
}

// Builds a PNG whose header states width x height as 8-bit RGB but whose IDAT holds no rows, so
// only readers of the header see a picture. Any size gives 65 bytes: an 8-byte signature, a
// 25-byte IHDR, a 20-byte IDAT and a 12-byte IEND.
std::string png_stating(std::uint32_t width, std::uint32_t height) {
  // The bitwise CRC-32 that PNG uses. `0u - (c & 1u)` is all ones when the low bit is set and zero
  // otherwise, so the polynomial is XORed in only then.
  const auto crc = [](std::string_view bytes) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char byte : bytes) {
      c ^= byte;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  // PNG stores lengths, sizes and CRCs big-endian.
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The CRC covers the type and the data but not the length.
  const auto chunk = [&](std::string_view type, const std::string& data) {
    const std::string body = std::string(type) + data;
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc(body));
  };
  // 13 bytes: width, height, bit depth 8, colour type 2 (truecolour), and zero compression, filter
  // and interlace methods.
  const std::string header = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  const std::string no_rows("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);  // zlib of nothing
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", no_rows) +
         chunk("IEND", "");
}

// Parameterised names contain '/', which is replaced so that the name stays one folder component.
// For example, "RealEngines/RouteTest" and "WritesWhatTheTargetHolds/png_to_webp" give
// "RealEngines_RouteTest-WritesWhatTheTargetHolds_png_to_webp".
void RealEngineTest::SetUp() {
  std::string error;
  origin_ = dev_origin(&error);
  // A fatal failure in SetUp keeps gtest from running the test body.
  ASSERT_FALSE(origin_.empty()) << error;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = fmt::format("{}-{}", info->test_suite_name(), info->name());
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // The folder that is TMPDIR when the tests start: each test sets TMPDIR to a folder of its
  // own, which goes with it, so the next test of the same process must not start from there.
  static const fs::path temp_root = fs::temp_directory_path();
  // The process id keeps parallel test processes apart.
  dir_ = temp_root / fmt::format("real-engines-{}-{}", ::getpid(), name);
  // Clears whatever an earlier run with the same pid and name left behind.
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "data");
  fs::create_directories(dir_ / "tmp");
  // canonical needs the folder to exist, hence this comes after the creation. It makes dir_
  // absolute with symlinks resolved.
  dir_ = fs::canonical(dir_);
  // The orchestrator, when a test calls it directly, reads these from this process.
  ::setenv("VANTORIX_APP_DATA_DIR", (dir_ / "data").c_str(), 1);
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
}

// A failed test's folder stays on disk for inspection.
void RealEngineTest::TearDown() {
  if (!HasFailure()) fs::remove_all(dir_);
}

// The same two variables SetUp sets on this process, handed to each child program.
std::map<std::string, std::string> RealEngineTest::env() const {
  return {{"VANTORIX_APP_DATA_DIR", (dir_ / "data").string()}, {"TMPDIR", (dir_ / "tmp").string()}};
}

// Runs the built program in the test's folder with the test's environment.
Outcome RealEngineTest::vantorix(std::vector<std::string> args) const {
  return run_program(VANTORIX_PROGRAM, args, dir_, env());
}

// GNU time's %M is the peak resident size in KiB, and -o writes it to a file, so the program's own
// stdout and stderr stay untouched. peak_kib keeps its default when no figure can be read.
Measured RealEngineTest::measured(const fs::path& program, const std::vector<std::string>& args) const {
  // /usr/bin/time reports the largest process among the program and all it waited for.
  const fs::path report = dir_ / "peak-memory";
  std::vector<std::string> timed = {"-f", "%M", "-o", report.string(), program.string()};
  timed.insert(timed.end(), args.begin(), args.end());
  Measured measured{run_program("/usr/bin/time", timed, dir_, env())};
  // A failed program's report starts with a line of its status; the figure is the last line.
  const std::vector<std::string> lines = lines_of(read_file(report));
  // For example, the report "Command exited with non-zero status 1\n52344" gives 52344; a last
  // line with any non-digit is ignored.
  if (!lines.empty() && !lines.back().empty() &&
      lines.back().find_first_not_of("0123456789") == std::string::npos) {
    measured.peak_kib = std::stoll(lines.back());
  }
  fs::remove(report);
  return measured;
}

// The built program, measured in the same way.
Measured RealEngineTest::measured_vantorix(std::vector<std::string> args) const {
  return measured(VANTORIX_PROGRAM, args);
}

// A non-zero exit is a non-fatal failure that names the script, and the output is still returned.
// Trailing newlines and spaces are trimmed, so identify's "16x16 " comes back as "16x16".
std::string RealEngineTest::sh(const std::string& script) const {
  const Outcome run = run_program("/bin/sh", {"-c", script}, dir_, env());
  EXPECT_EQ(run.status, 0) << "script: " << script << "\n" << run.err;
  std::string out = run.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

namespace {

// A heading, the fox sentence and a two-row table; pdf_to_csv looks for "Ann,31" from that table.
constexpr const char* kNotes =
    "# Report\n\nThe quick brown fox jumps over the lazy dog.\n\n"
    "| Name | Age |\n|------|-----|\n| Ann  | 31  |\n| Bob  | 42  |\n";

// name -> script that makes it in the current folder.
const std::map<std::string, std::string>& sample_scripts() {
  // Built once per process. Each script writes its sample, under that name, into the current
  // folder, which sh makes the test's folder.
  static const std::map<std::string, std::string> scripts = {
      {"photo.png",
       "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 photo.png"},
      {"detail.png",
       "ffmpeg -nostdin -loglevel error -y -f lavfi -i mandelbrot=size=640x480 -frames:v 1 detail.png"},
      {"photo.jpg",
       "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 photo.jpg"},
      {"photo.heic", "heif-enc -q 60 -o photo.heic photo.png >/dev/null"},
      {"scan.dcm", "img2dcm photo.jpg scan.dcm"},
      {"logo.svg",
       "printf '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"80\" height=\"60\">"
       "<rect width=\"80\" height=\"60\" fill=\"white\"/><circle cx=\"40\" cy=\"30\" r=\"20\" "
       "fill=\"red\"/></svg>\\n' > logo.svg"},
      {"art.eps",
       "printf '%%!PS-Adobe-3.0 EPSF-3.0\\n%%%%BoundingBox: 0 0 200 50\\n/Helvetica findfont 20 "
       "scalefont setfont 10 20 moveto (Hello EPS) show showpage\\n' > art.eps"},
      {"tone.wav", "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:duration=4 tone.wav"},
      {"clip.mp4",
       "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=640x480:rate=25:duration=12 "
       "-f lavfi -i sine=duration=12 -c:v libx264 -preset veryfast -c:a aac -shortest clip.mp4"},
      {"notes.md", fmt::format("printf '%s' '{}' > notes.md", kNotes)},
      {"speech.txt", "printf 'Hello from the reading voice.\\n' > speech.txt"},
      // Letters beyond ASCII, a line that starts with blanks and one with a tab.
      {"letters.txt",
       "printf 'Ærøskøbing Ñandú Россия\\n"
       "    four leading blanks\\nleft\\tright\\n' > letters.txt"},
      // A heading that a link of the document points at, and one that nothing points at.
      {"linked.md",
       "printf '# Intro {#intro}\\n\\nText.\\n\\n# Other {#other}\\n\\nSee [the intro](#intro).\\n' > linked.md"},
      {"paper.pdf", "pandoc -t ms --pdf-engine=pdfroff -o paper.pdf notes.md"},
      {"letter.docx", "pandoc -o letter.docx notes.md"},
      {"text.png",
       "printf '# Hello Vantorix 42\\n' > big.md && pandoc -t ms --pdf-engine=pdfroff -o big.pdf big.md "
       "&& pdftocairo -png -singlefile -r 200 big.pdf text && rm big.md big.pdf"},
      {"book.djvu",
       "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240 -frames:v 1 book.ppm "
       "&& c44 book.ppm book.djvu >/dev/null && rm book.ppm"},
      // A comic whose first page has 16 bits a sample and is half transparent.
      {"alpha16.cbz",
       "mkdir -p pages && ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48 "
       "-vf format=rgba64be,colorchannelmixer=aa=0.5 -pix_fmt rgba64be -frames:v 1 pages/1.png && ffmpeg -nostdin -loglevel error -y -f lavfi "
       "-i color=c=white:s=64x48 -frames:v 1 pages/2.jpg && (cd pages && bsdtar --format zip -cf "
       "../alpha16.cbz 1.png 2.jpg) && rm -r pages"},
      // Pages whose widths tell their order: page n is 100 + n pixels wide.
      {"story.cbz",
       "mkdir -p pages && for n in 1 2 3 10; do ffmpeg -nostdin -loglevel error -y -f lavfi "
       "-i color=c=white:s=$((100 + n))x150 -frames:v 1 pages/$n.jpg || exit 1; done "
       "&& echo '<ComicInfo/>' > pages/ComicInfo.xml "
       "&& (cd pages && bsdtar --format zip -cf ../story.cbz 10.jpg 2.jpg ComicInfo.xml 1.jpg 3.jpg) "
       "&& rm -r pages"},
  };
  return scripts;
}

// Samples made from other samples.
const std::map<std::string, std::string>& sample_sources() {
  // Maps a sample to the one it is made from; sample makes that source first, since the recipe
  // reads it.
  static const std::map<std::string, std::string> sources = {
      {"photo.heic", "photo.png"}, {"scan.dcm", "photo.jpg"}, {"paper.pdf", "notes.md"},
      {"letter.docx", "notes.md"}};
  return sources;
}

// A camera raw file: a 64 x 48 linear (already demosaiced) DNG with 16-bit samples, a
// gradient from dark to light, and the few tags a raw developer needs.
std::string small_dng() {
  // 64 x 48 pixels of 3 samples of 2 bytes each gives 18432 bytes of pixel data.
  constexpr std::uint32_t kWidth = 64, kHeight = 48;
  std::string pixels;
  // Little-endian, matching the "II" byte order of the file header.
  auto put16 = [](std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // Red rises with x by 1000 and green with y by 1300, while blue stays at 30000. The largest
  // values, 63000 and 61100, stay under 65535, so the casts never wrap.
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      put16(pixels, static_cast<std::uint16_t>(x * 1000));
      put16(pixels, static_cast<std::uint16_t>(y * 1300));
      put16(pixels, 30000);
    }
  }
  // TIFF field type codes.
  enum : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kSRational = 10 };
  struct Tag {
    std::uint16_t code, type;
    std::uint32_t count;
    std::string data;  // little-endian value bytes
  };
  auto shorts = [&](std::initializer_list<std::uint16_t> values) {
    std::string out;
    for (auto v : values) put16(out, v);
    return out;
  };
  auto longs = [&](std::initializer_list<std::uint32_t> values) {
    std::string out;
    for (auto v : values) put32(out, v);
    return out;
  };
  // The NUL is counted: "Vantorix" is 8 letters plus NUL, which is the tag count of 9.
  auto ascii = [](std::string text) { return text + '\0'; };
  std::string identity;
  // Nine signed rationals of numerator and denominator. Entries 0, 4 and 8 are 10000/10000 = 1,
  // and the rest are 0/10000, which gives the identity matrix.
  for (int i = 0; i < 9; ++i) identity += longs({i % 4 == 0 ? 10000u : 0u, 10000u});
  // The pixels follow the 8-byte TIFF header directly.
  const std::uint32_t data_offset = 8;
  // The entries are listed in ascending tag order, as TIFF requires of an IFD.
  const Tag tags[] = {
      {254, kLong, 1, longs({0})},
      {256, kLong, 1, longs({kWidth})},
      {257, kLong, 1, longs({kHeight})},
      {258, kShort, 3, shorts({16, 16, 16})},
      {259, kShort, 1, shorts({1})},      // uncompressed
      {262, kShort, 1, shorts({34892})},  // linear raw
      {271, kAscii, 9, ascii("Vantorix")},
      {272, kAscii, 12, ascii("Test Camera")},
      {273, kLong, 1, longs({data_offset})},
      {277, kShort, 1, shorts({3})},
      {278, kLong, 1, longs({kHeight})},
      {279, kLong, 1, longs({static_cast<std::uint32_t>(pixels.size())})},
      {284, kShort, 1, shorts({1})},
      {50706, kByte, 4, std::string("\1\4\0\0", 4)},  // DNG version 1.4
      {50708, kAscii, 21, ascii("Vantorix Test Camera")},
      {50717, kLong, 3, longs({65535, 65535, 65535})},
      {50721, kSRational, 9, identity},  // colour matrix
      {50778, kShort, 1, shorts({21})},  // D65
  };
  // 8 + 18432 = 18440.
  const std::uint32_t ifd_offset = data_offset + static_cast<std::uint32_t>(pixels.size());
  const std::uint32_t count = sizeof tags / sizeof tags[0];
  // Values too long to fit inline start after the entry count (2 bytes), 18 entries of 12 bytes
  // and the next-IFD offset (4 bytes): 18440 + 2 + 216 + 4 = 18662.
  std::uint32_t extra_offset = ifd_offset + 2 + count * 12 + 4;
  std::string ifd, extra;
  put16(ifd, static_cast<std::uint16_t>(count));
  for (const Tag& tag : tags) {
    put16(ifd, tag.code);
    put16(ifd, tag.type);
    put32(ifd, tag.count);
    // Values of 4 bytes or fewer sit inline, padded with zeros; longer ones get an offset into
    // extra.
    if (tag.data.size() <= 4) {
      ifd += tag.data + std::string(4 - tag.data.size(), '\0');
    } else {
      put32(ifd, extra_offset + static_cast<std::uint32_t>(extra.size()));
      extra += tag.data;
      // Padding keeps every value in extra at an even offset, since extra_offset (18662) is itself
      // even.
      if (extra.size() % 2) extra.push_back('\0');
    }
  }
  // A next-IFD offset of zero ends the chain, so the file has one IFD.
  put32(ifd, 0);
  // "II", 42 as a little-endian 16-bit word, then the IFD offset. The NUL is pushed separately
  // because the string literal would stop at it.
  std::string file = "II*";
  file.push_back('\0');
  put32(file, ifd_offset);
  // Header, pixels, IFD, then the long values, in the order the offsets above assume.
  return file + pixels + ifd + extra;
}

}  // namespace

// A sample already in the folder is returned as it is, so each one is made once per test.
fs::path RealEngineTest::sample(const std::string& name) const {
  const fs::path path = dir_ / name;
  if (fs::exists(path)) return path;
  if (name == "camera.dng") {
    // The DNG is written from memory, with no tool needed.
    std::ofstream(path, std::ios::binary) << small_dng();
    return path;
  }
  if (auto source = sample_sources().find(name); source != sample_sources().end()) {
    // The recursive call makes the source first, with the same caching and failure reporting.
    sample(source->second);
  }
  auto script = sample_scripts().find(name);
  if (script == sample_scripts().end()) {
    // A non-fatal failure; the path is still returned, and callers check HasFailure.
    ADD_FAILURE() << "no recipe for sample " << name;
    return path;
  }
  // The script runs in the test's folder, so the file it writes lands at path.
  sh(script->second);
  EXPECT_TRUE(fs::exists(path)) << "sample " << name << " was not made";
  return path;
}

}  // namespace real_engines
