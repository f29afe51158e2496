// The HTTP client and the archive reader, loaded on first use instead of at program start:
// between them they bring some forty shared libraries, and loading and binding those took
// most of the start-up time of every `vantorix` run, also of runs that download and unpack
// nothing. Each table is loaded once per process; its functions are those of the library.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <expected>
#include <string>

namespace vantorix::pack_manager::detail {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  // From the TLS library that libcurl itself uses, for objects that libcurl hands out.
  decltype(&::SSL_CTX_get_cert_store) ssl_ctx_get_cert_store;
  decltype(&::X509_STORE_load_file) x509_store_load_file;
};

struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_filter_zstd) read_support_filter_zstd;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_format_empty) read_support_format_empty;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_filter_code) filter_code;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
};

// The loaded library, or a message naming what could not be loaded. A failure is kept:
// later calls give the same message without trying again.
std::expected<const CurlLibrary*, std::string> curl_library();
std::expected<const ArchiveLibrary*, std::string> archive_library();

}  // namespace vantorix::pack_manager::detail
