// vantorix-test-origin DIR [--wrong-digest ID]... [--missing ID]...
// Builds the signed test pack origin in DIR, for end-to-end tests run from scripts.
#include <cstdio>
#include <string_view>

#include "test_origin.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: vantorix-test-origin DIR [--wrong-digest ID]... [--missing ID]...\n", stderr);
    return 2;
  }
  vantorix::test_origin::OriginOptions options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--wrong-digest") options.wrong_digest.insert(argv[i + 1]);
    else if (flag == "--missing") options.missing.insert(argv[i + 1]);
  }
  if (auto built = vantorix::test_origin::build_test_origin(argv[1], options); !built) {
    std::fprintf(stderr, "vantorix-test-origin: %s\n", built.error().c_str());
    return 1;
  }
  return 0;
}
