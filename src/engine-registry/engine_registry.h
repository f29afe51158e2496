// The system's knowledge of conversions: engines, direct routes, two-step chains, the
// process-wide registry and the read-only questions asked of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorix::engine_registry {

// The external engines, in their fixed order. The last five are the AI engines.
enum class Engine : std::uint8_t {
  Libvips,
  ImageMagick,
  LibRaw,
  Dcmtk,
  Ffmpeg,
  LibreOffice,
  Pandoc,
  Typst,
  Djvulibre,
  Poppler,
  Mobitool,
  ComicArchive,
  Resvg,
  Vtracer,
  Ghostscript,
  Tesseract,
  OcrMyPdf,
  Libarchive,
  NativeHeic,
  Libheif,
  WhisperCpp,
  Kokoro,
  RealEsrgan,
  BiRefNet,
  Demucs,
};

inline constexpr std::size_t ENGINE_COUNT = 25;

constexpr bool is_ai_engine(Engine engine) { return engine >= Engine::WhisperCpp; }

// The weight class of a route: picks the permit pool and the default time limit.
enum class RouteWeight : std::uint8_t { Light, Heavy };

// The variant name: "Libheif", "OcrMyPdf", "Light", "Heavy".
std::string_view display_text(Engine engine);
std::string_view display_text(RouteWeight weight);
// "None", or "Some(ImageMagick)".
std::string display_text(std::optional<Engine> engine);

// One direct conversion step. Every text is a constant of the program.
struct Route {
  std::string_view source;   // format id of the input
  std::string_view target;   // format id of the output, or an operation id ("upscaled-2x")
  std::string_view program;  // wrapper path relative to the pack folder, "/" separated
  // Argument template; elements exactly "{input}" / "{output}" are substituted by the runner.
  std::span<const std::string_view> args;
  std::optional<std::string_view> caveat;
  std::optional<std::string_view> runtime;     // extra pack id the route needs ("openh264")
  std::optional<std::string_view> output_ext;  // when the output extension is not `target`
  std::optional<Engine> fallback;              // shown to the user only
  Engine engine = Engine::Libvips;
  RouteWeight class_ = RouteWeight::Light;
  bool smaller = false;             // the target usually gives a smaller file
  bool progress_on_stdout = false;  // the wrapper writes progress lines on standard output
};

// source -> via -> target through the first direct routes of both hops. `caveat`, when
// present, is shown instead of the hops' own caveats.
struct ChainRoute {
  std::string_view source;
  std::string_view target;
  std::string_view via;
  std::optional<std::string_view> caveat;

  bool operator==(const ChainRoute&) const = default;
};

// The direct routes in table order and the chains in creation order. Never changed once
// built; safe to read from any number of threads.
struct EngineRegistry {
  std::vector<Route> routes;
  std::vector<ChainRoute> chains;
};

// The direct-route table in its fixed order.
std::vector<Route> build_route_table();

// The route table plus the chains derived from it. Cheap enough to call per command.
EngineRegistry build_registry();

// The process-wide registry, built on first access (once, late-comers wait):
//   ENGINE_REGISTRY->routes, *ENGINE_REGISTRY
// The direct routes alone come without deriving the chains, which cost several times the
// table: for a caller that looks for a chain only when no direct route is found.
struct ProcessRegistry {
  const EngineRegistry& get() const;
  const std::vector<Route>& direct_routes() const;
  const EngineRegistry& operator*() const { return get(); }
  const EngineRegistry* operator->() const { return &get(); }
};
inline constexpr ProcessRegistry ENGINE_REGISTRY{};

// ---- queries -------------------------------------------------------------
// Ids are compared byte for byte; sorted lists are in ascending byte order.

// The direct route for the pair, or nullptr. Chains are not searched.
const Route* find_route(const EngineRegistry& registry, std::string_view source,
                        std::string_view target);

// (source, target) of every direct route, in table order.
std::vector<std::pair<std::string_view, std::string_view>> route_pairs(
    const EngineRegistry& registry);

// Targets of the direct routes and chains from `source`, sorted, no duplicates.
std::vector<std::string_view> targets_from(const EngineRegistry& registry,
                                           std::string_view source);

// Targets of the direct routes from `source` that usually give smaller files.
std::vector<std::string_view> smaller_targets_from(const EngineRegistry& registry,
                                                   std::string_view source);

// What a PDF target means to the user.
struct Intent {
  std::string_view target;
  std::string_view intent;  // "rasterize", "extract text", "convert", ...

  bool operator==(const Intent&) const = default;
};

// One intent per element of targets_from(registry, "pdf"), in that order.
std::vector<Intent> pdf_intents(const EngineRegistry& registry);

}  // namespace vantorix::engine_registry
