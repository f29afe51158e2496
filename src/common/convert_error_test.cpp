/*
 * Checks the text display_convert_error gives for each kind of ConvertError: engine failures,
 * including escaped control characters, the skipped-output error built from a route, timeouts at
 * several scales, cancellation and I/O errors.
 */
#include <gtest/gtest.h>

#include "common/common.h"

namespace vantorix::common {
namespace {

using namespace std::chrono_literals;

TEST(ConvertError, Texts) {
  static constexpr std::string_view no_args[] = {"{input}", "{output}"};
  // skipped_output_error reads only this route's engine, whose display text gives the `Ffmpeg`
  // expected below.
  engine_registry::Route ffmpeg;
  ffmpeg.program = "bin/ffmpeg-convert";
  ffmpeg.args = no_args;
  ffmpeg.engine = engine_registry::Engine::Ffmpeg;
  struct Case {
    ConvertError error;
    std::string text;
  } cases[] = {
      {{ConvertError::EngineFailed{"Libvips", format_exit_failure("bin/vips"), 1}},
       "engine `Libvips` exited with status 1: bin/vips exited unsuccessfully"},
      {{ConvertError::EngineFailed{"Libvips", "x", static_cast<std::int32_t>(3221225477u)}},
       "engine `Libvips` exited with status -1073741819: x"},
      // The engine's error lines stay lines; its escape sequences are shown, not obeyed.
      {{ConvertError::EngineFailed{"Ffmpeg", "bad input\n\x1b[31mred\r\x07", 1}},
       "engine `Ffmpeg` exited with status 1: bad input\n\\x1b[31mred\\r\\x07"},
      {skipped_output_error(ffmpeg), "engine `Ffmpeg` exited with status 0: output skipped by collision policy"},
      {{ConvertError::Timeout{600s}}, "engine timed out after 600s"},
      {{ConvertError::Timeout{7200s}}, "engine timed out after 7200s"},
      {{ConvertError::Timeout{1500ms}}, "engine timed out after 1.5s"},
      {{ConvertError::Timeout{0ns}}, "engine timed out after 0ns"},
      {{ConvertError::Canceled{}}, "job was canceled"},
      {{ConvertError::Io{base::IoError::custom(base::IoErrorKind::NotFound, std::string(NO_STAGED_OUTPUT))}},
       "engine produced no output at the staged temp path"},
      {{ConvertError::Io{base::IoError::from_os(2)}}, "No such file or directory (os error 2)"},
  };
  // Each case compares the whole text, so a change to a fixed phrase or to the duration format
  // fails here.
  for (const auto& c : cases) EXPECT_EQ(display_convert_error(c.error), c.text);
}

}  // namespace
}  // namespace vantorix::common
