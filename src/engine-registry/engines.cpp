/*
 * Turns engine values, route weights and optional engines into display text; an engine's name is
 * found by its enumerator's position in a fixed name table.
 */
#include <array>

#include <fmt/format.h>

#include "engine-registry/engine_registry.h"

namespace vantorix::engine_registry {

namespace {
// Indexed by the enumerator's value, so entries must stay in the enum's declaration order; the
// assertion below checks only that the last enumerator lands at the end.
constexpr std::array<std::string_view, ENGINE_COUNT> kEngineNames = {
    "Libvips",      "ImageMagick", "LibRaw",      "Dcmtk",      "Ffmpeg",
    "LibreOffice",  "Pandoc",      "Typst",       "Djvulibre",  "Poppler",
    "Mobitool",     "ComicArchive", "Resvg",      "Vtracer",    "Ghostscript",
    "Tesseract",    "OcrMyPdf",    "Libarchive",  "NativeHeic", "Libheif",
    "WhisperCpp",   "Kokoro",      "RealEsrgan",  "BiRefNet",   "Demucs",
};
static_assert(static_cast<std::size_t>(Engine::Demucs) + 1 == ENGINE_COUNT);
}  // namespace

std::string_view display_text(Engine engine) {
  // std::array::at throws std::out_of_range for a value cast from outside 0..ENGINE_COUNT-1.
  return kEngineNames.at(static_cast<std::size_t>(engine));
}

std::string_view display_text(RouteWeight weight) {
  // Any weight other than Heavy prints as Light.
  return weight == RouteWeight::Heavy ? "Heavy" : "Light";
}

std::string display_text(std::optional<Engine> engine) {
  if (!engine) return "None";
  return fmt::format("Some({})", display_text(*engine));
}

}  // namespace vantorix::engine_registry
