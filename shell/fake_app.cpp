// A stand-in desktop program. It writes the arguments it received, each followed by a NUL,
// to the file named by VANTORIX_FAKE_APP_RECORD, through a rename so a reader never sees
// half a record.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("VANTORIX_FAKE_APP_RECORD");
  if (record == nullptr) return 2;
  const std::string partial = std::string(record) + ".partial";
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) return 1;
  for (int i = 1; i < argc; ++i) {
    std::fputs(argv[i], file);
    std::fputc('\0', file);
  }
  if (std::fclose(file) != 0) return 1;
  return std::rename(partial.c_str(), record) == 0 ? 0 : 1;
}
