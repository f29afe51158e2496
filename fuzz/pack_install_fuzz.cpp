// Pack installation from a hostile archive. The first byte picks the artifact kind:
//   0: the rest is a tar archive whose header checksums are set right here (so mutated
//      headers are read, not refused), compressed with Zstandard (".tar.zst");
//   1: the rest is the ".tar.zst" artifact as it is;
//   2: the rest is a library, compressed here with bzip2 (".so.bz2");
//   3: the rest is the ".dylib.bz2" artifact as it is.
// The manifest names the artifact's true digest, so the archive itself is what is tested.
// After each installation nothing may exist outside the version folder anywhere in the
// target's writable sandbox (all of TMPDIR, which must be a folder of the target's own;
// scripts/fuzz gives it one and keeps the rest of the machine read-only, but for
// libFuzzer's own folders), no file outside it may have changed (a stand-in for the preset
// database lies where a link in the archive can reach it), no link in it may lead outside
// it, no file may share its data with a file outside it, no set-id bit may survive, the
// marker must be a regular file holding the digest, every folder must keep its owner's
// access, and a failed installation must leave nothing behind.
#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "pack-manager/pack_manager.h"

namespace fs = std::filesystem;
using namespace vantorix::pack_manager;

namespace {

class MemoryFetcher final : public Fetcher {
 public:
  explicit MemoryFetcher(Bytes bytes) : bytes_(std::move(bytes)) {}
  PackResult<Bytes> fetch(std::string_view, ByteCeiling) const override { return bytes_; }

 private:
  Bytes bytes_;
};

[[noreturn]] void fail(const char* what, const fs::path& path = {}) {
  std::fprintf(stderr, "pack_install_fuzz: %s %s\n", what, path.c_str());
  std::abort();
}

constexpr std::string_view kVictimName = "vantorix.db";
constexpr std::string_view kVictimContent = "the user's presets";

// Everything the target may write, and what it held before the first installation (a
// libFuzzer run that merges keeps its own files there).
struct Writable {
  fs::path root;
  std::set<fs::path> there_before;
};

const Writable& writable() {
  static const Writable writable = [] {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0') fail("TMPDIR must name a folder of the target's own");
    std::error_code ec;
    Writable w{fs::canonical(tmp, ec), {}};
    if (ec) fail("TMPDIR cannot be resolved", tmp);
    for (const auto& item : fs::directory_iterator(w.root)) w.there_before.insert(item.path());
    return w;
  }();
  return writable;
}

const fs::path& sandbox() {
  static const fs::path dir = [] {
    std::string pattern = (writable().root / "vantorix-install-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the sandbox folder");
    return fs::path(pattern);
  }();
  return dir;
}

// Sets the checksum of every tar header block, walking from header to header by the
// sizes the headers give.
void fix_tar_checksums(Bytes& tar) {
  constexpr std::size_t kBlock = 512;
  for (std::size_t at = 0; at + kBlock <= tar.size();) {
    std::uint8_t* header = tar.data() + at;
    if (std::all_of(header, header + kBlock, [](std::uint8_t b) { return b == 0; })) {
      at += kBlock;
      continue;
    }
    std::fill(header + 148, header + 156, ' ');
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += header[i];
    std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum & 0777777);
    header[155] = ' ';
    std::uint64_t size = 0;
    for (std::size_t i = 124; i < 136 && header[i] >= '0' && header[i] <= '7'; ++i) size = size * 8 + (header[i] - '0');
    at += kBlock + std::min<std::uint64_t>((size + kBlock - 1) / kBlock * kBlock, tar.size());
  }
}

Bytes zstd_compressed(const std::uint8_t* data, std::size_t size) {
  Bytes out(ZSTD_compressBound(size));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data, size, 1);
  if (ZSTD_isError(n)) fail("zstd compression failed");
  out.resize(n);
  return out;
}

Bytes bzip2_compressed(const std::uint8_t* data, std::size_t size) {
  Bytes out(size + size / 100 + 600);
  unsigned int length = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                               const_cast<char*>(reinterpret_cast<const char*>(data)),
                               static_cast<unsigned int>(size), 1, 0, 0) != BZ_OK) {
    fail("bzip2 compression failed");
  }
  out.resize(length);
  return out;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// Walks the installed tree without following links.
void check_tree(const fs::path& dest) {
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) fail("the version folder cannot be resolved", dest);
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> links;  // seen, st_nlink
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) fail("lstat failed", it->path());
    if (st.st_mode & (S_ISUID | S_ISGID)) fail("a set-id bit survived", it->path());
    if (S_ISLNK(st.st_mode)) {
      std::error_code resolve_error;
      const fs::path resolved = fs::weakly_canonical(it->path(), resolve_error);
      if (!resolve_error && !inside(resolved, root)) fail("a link leads outside", it->path());
    } else if (S_ISREG(st.st_mode)) {
      auto& [seen, count] = links[{st.st_dev, st.st_ino}];
      ++seen;
      count = st.st_nlink;
    } else if (!S_ISDIR(st.st_mode)) {
      fail("a device, pipe or socket was made", it->path());
    } else if ((st.st_mode & S_IRWXU) != S_IRWXU) {
      fail("a folder locks its owner out", it->path());
    }
  }
  if (ec) fail("the version folder cannot be walked", dest);
  for (const auto& [inode, counts] : links) {
    if (counts.first != counts.second) fail("a file shares its data with one outside", dest);
  }
}

// Walks all of the writable sandbox: besides the stand-in file, the packs folder, the pack's
// folder and the version's lock file, only the version folder of a successful installation
// may be there (its inside is check_tree's).
void check_nothing_else_written(const fs::path& dest, bool installed) {
  const fs::path packs = sandbox() / "packs";
  const fs::path lock = packs / "fuzz" / ("." + dest.filename().string() + ".LOCK");
  const std::set<fs::path> expected = {sandbox(), sandbox() / kVictimName, packs, packs / "fuzz", lock};
  if (fs::exists(lock) && !fs::is_regular_file(fs::symlink_status(lock))) fail("the lock is not a file", lock);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(writable().root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (writable().there_before.contains(path) || (installed && path == dest)) {
      it.disable_recursion_pending();
    } else if (!expected.contains(path)) {
      if (!inside(path, packs / "fuzz")) fail("something was written outside the version folder", path);
      fail(installed ? "a leftover beside the version folder" : "a failed installation left something behind",
           path);
    }
  }
  if (ec) fail("the writable sandbox cannot be walked", writable().root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] & 3;
  Bytes artifact;
  std::string url;
  switch (kind) {
    case 0: {
      Bytes tar(data + 1, data + size);
      fix_tar_checksums(tar);
      artifact = zstd_compressed(tar.data(), tar.size());
      url = "https://fuzz.invalid/p.tar.zst";
      break;
    }
    case 1: artifact.assign(data + 1, data + size); url = "https://fuzz.invalid/p.tar.zst"; break;
    case 2: artifact = bzip2_compressed(data + 1, size - 1); url = "https://fuzz.invalid/l.so.bz2"; break;
    default: artifact.assign(data + 1, data + size); url = "https://fuzz.invalid/l.dylib.bz2"; break;
  }

  PackArtifact entry{url, artifact.size(), sha256_hex(artifact), {}, {}};
  if (kind == 3) {
    // A macOS library's digest is of the library itself; without it nothing is unpacked.
    entry.sha256 = "0000000000000000000000000000000000000000000000000000000000000000";
  }
  Manifest manifest{2, {PackEntry{"fuzz", "1.0", {{platform_target(), entry}}, false, false}}, ""};

  const fs::path packs = sandbox() / "packs";
  const fs::path victim = sandbox() / kVictimName;
  std::error_code ec;
  fs::remove_all(packs, ec);
  fs::create_directories(packs, ec);
  if (ec) fail("cannot make the packs folder", packs);
  fs::remove(victim, ec);
  std::ofstream(victim, std::ios::binary) << kVictimContent;

  MemoryFetcher fetcher(std::move(artifact));
  auto installed = install_pack(manifest, "fuzz", fetcher, packs, [](std::uint64_t, std::optional<std::uint64_t>) {});
  const fs::path dest = packs / "fuzz" / "1.0";

  check_nothing_else_written(dest, installed.has_value());
  {
    std::ifstream in(victim, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    if (!fs::is_regular_file(fs::symlink_status(victim, ec)) || content != kVictimContent) {
      fail("a file outside the packs folder was changed", victim);
    }
  }
  if (installed) {
    if (installed->dir != dest) fail("the installed folder is not the version folder", installed->dir);
    const fs::path marker = dest / ".mc-artifact-sha256";
    if (!fs::is_regular_file(fs::symlink_status(marker, ec))) fail("the marker is not a regular file", marker);
    std::ifstream in(marker, std::ios::binary);
    if (std::string{std::istreambuf_iterator<char>(in), {}} != entry.sha256) {
      fail("the marker does not hold the digest", marker);
    }
    check_tree(dest);
  } else {
    (void)fmt_pack_error(installed.error());
  }
  fs::remove_all(packs, ec);
  return 0;
}
