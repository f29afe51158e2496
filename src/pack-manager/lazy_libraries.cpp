/*
 * Loads the HTTP client, TLS, crypto and archive libraries with dlopen on first request and fills
 * the function-pointer tables declared in the header. Each public function builds its table once
 * per process in a function-local static. Concurrent first calls therefore wait for one
 * initialisation, and every later call returns the stored outcome, success or failure. Loader
 * turns every step after a failure into a no-op, so the message names only the first library or
 * symbol that was missing.
 */
#include "pack-manager/lazy_libraries.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace vantorix::pack_manager::detail {
namespace {

// The ABI versions the headers we build against belong to.
constexpr const char* kCurlSoname = "libcurl.so.4";
// Each library is opened by this exact soname alone; no other name is tried when it is absent.
constexpr const char* kSslSoname = "libssl.so.3";
constexpr const char* kCryptoSoname = "libcrypto.so.3";
constexpr const char* kArchiveSoname = "libarchive.so.13";

// Called right after the failing dl call so the text describes that call; dlerror may return null,
// and then "unknown error" is used.
std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

// Opens libraries and looks up functions, remembering the first failure.
class Loader {
 public:
  // RTLD_NOW binds every symbol at load, so a library with unresolved dependencies fails here
  // instead of at a later call. RTLD_LOCAL keeps its symbols out of the lookup for libraries
  // loaded afterwards. Returning null after an earlier failure also makes later find calls on that
  // handle skip.
  void* open(const char* soname) {
    if (!error_.empty()) return nullptr;
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error_ = fmt::format("cannot load {}: {}", soname, last_dl_error());
    return handle;
  }

  template <class F>
  void find(void* handle, const char* name, F& function) {
    // On any failure the field keeps its value, which Loaded value-initialises to null.
    if (!error_.empty() || handle == nullptr) return;
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
      error_ = fmt::format("cannot find {}: {}", name, last_dl_error());
      return;
    }
    function = reinterpret_cast<F>(symbol);
  }

  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// library starts value-initialised, so unset pointers are null; an empty error means every lookup
// succeeded.
template <class Library>
struct Loaded {
  Library library{};
  std::string error;
};

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static const Loaded<CurlLibrary> loaded = [] {
    Loaded<CurlLibrary> out;
    CurlLibrary& l = out.library;
    Loader loader;
    void* curl = loader.open(kCurlSoname);
    loader.find(curl, "curl_global_init", l.global_init);
    loader.find(curl, "curl_easy_init", l.easy_init);
    loader.find(curl, "curl_easy_setopt", l.easy_setopt);
    loader.find(curl, "curl_easy_perform", l.easy_perform);
    loader.find(curl, "curl_easy_getinfo", l.easy_getinfo);
    loader.find(curl, "curl_easy_cleanup", l.easy_cleanup);
    loader.find(curl, "curl_slist_append", l.slist_append);
    loader.find(curl, "curl_slist_free_all", l.slist_free_all);
    // The TLS and crypto libraries are opened only when libcurl and all its symbols were found,
    // because open returns early once an error is recorded.
    void* ssl = loader.open(kSslSoname);
    loader.find(ssl, "SSL_CTX_get_cert_store", l.ssl_ctx_get_cert_store);
    void* crypto = loader.open(kCryptoSoname);
    loader.find(crypto, "X509_STORE_load_file", l.x509_store_load_file);
    out.error = loader.error();
    // Global initialisation runs once per process, inside the static initialiser, and only when
    // every pointer was filled, so no null pointer is called here.
    if (out.error.empty()) l.global_init(CURL_GLOBAL_DEFAULT);
    return out;
  }();
  if (!loaded.error.empty()) return std::unexpected(loaded.error);
  return &loaded.library;
}

std::expected<const ArchiveLibrary*, std::string> archive_library() {
  static const Loaded<ArchiveLibrary> loaded = [] {
    Loaded<ArchiveLibrary> out;
    ArchiveLibrary& l = out.library;
    Loader loader;
    void* archive = loader.open(kArchiveSoname);
    loader.find(archive, "archive_read_new", l.read_new);
    loader.find(archive, "archive_read_free", l.read_free);
    loader.find(archive, "archive_read_support_filter_zstd", l.read_support_filter_zstd);
    loader.find(archive, "archive_read_support_format_tar", l.read_support_format_tar);
    loader.find(archive, "archive_read_support_format_empty", l.read_support_format_empty);
    loader.find(archive, "archive_read_open_fd", l.read_open_fd);
    loader.find(archive, "archive_read_next_header", l.read_next_header);
    loader.find(archive, "archive_read_data_block", l.read_data_block);
    loader.find(archive, "archive_filter_code", l.filter_code);
    loader.find(archive, "archive_error_string", l.error_string);
    loader.find(archive, "archive_entry_pathname", l.entry_pathname);
    loader.find(archive, "archive_entry_pathname_utf8", l.entry_pathname_utf8);
    loader.find(archive, "archive_entry_filetype", l.entry_filetype);
    loader.find(archive, "archive_entry_hardlink", l.entry_hardlink);
    loader.find(archive, "archive_entry_symlink", l.entry_symlink);
    loader.find(archive, "archive_entry_perm", l.entry_perm);
    loader.find(archive, "archive_entry_size", l.entry_size);
    loader.find(archive, "archive_entry_size_is_set", l.entry_size_is_set);
    out.error = loader.error();
    return out;
  }();
  if (!loaded.error.empty()) return std::unexpected(loaded.error);
  return &loaded.library;
}

}  // namespace vantorix::pack_manager::detail
