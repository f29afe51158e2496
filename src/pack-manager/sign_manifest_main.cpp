// vantorix-sign-manifest: signs a manifest with the build tree's test key (or another
// Ed25519 PEM key), for test pack origins.
//
//   vantorix-sign-manifest [--key KEY.pem] IN.json [OUT.json]   signs IN (stdout when no OUT)
//   vantorix-sign-manifest --public-key                          prints the test key's hex text
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "pack-manager/internal.h"
#include "pack-manager/test_signing.h"
#include "platform/platform.h"

namespace pm = vantorix::pack_manager;
namespace platform = vantorix::platform;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::filesystem::path key = pm::test_signing::test_private_key_path();
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--public-key") {
      std::cout << pm::test_signing::test_public_key_text() << "\n";
      return 0;
    }
    if (args[i] == "--key" && i + 1 < args.size()) {
      key = args[++i];
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.empty() || files.size() > 2) {
    std::cerr << "usage: vantorix-sign-manifest [--key KEY.pem] IN.json [OUT.json]\n"
                 "       vantorix-sign-manifest --public-key\n";
    return 2;
  }
  auto input = platform::read_regular_file(files[0], pm::internal::kDocumentCeiling);
  if (!input) {
    std::cerr << files[0] << ": " << input.error().text() << "\n";
    return 1;
  }
  auto signed_text = pm::test_signing::sign_manifest_text(pm::internal::as_text(*input), key);
  if (!signed_text) {
    std::cerr << files[0] << ": " << signed_text.error() << "\n";
    return 1;
  }
  if (files.size() == 1) {
    std::cout << *signed_text << "\n";
    return 0;
  }
  const auto bytes = pm::internal::as_bytes(*signed_text);
  if (auto written = platform::write_whole_file(files[1], bytes); !written) {
    std::cerr << files[1] << ": " << written.error().text() << "\n";
    return 1;
  }
  return 0;
}
