// Inside the orchestrator: the steps of one conversion (output paths, event adapters, route
// lookups, pack preparation, chains and the target-size search). Not part of the module's
// interface.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "engine-registry/engine_registry.h"
#include "formats/formats.h"
#include "orchestrator/orchestrator.h"
#include "pack-manager/pack_manager.h"
#include "platform/platform.h"

namespace vantorix::orchestrator {

// ---- paths -------------------------------------------------------------------

// The part of the file name after its last ".", unless that dot starts the name; "..",
// and a path without a file name, have none.
std::optional<std::string> file_extension(const std::filesystem::path& path);
// The path with its extension swapped for `extension` (or ".ext" appended when it has none).
std::filesystem::path with_extension_replaced(const std::filesystem::path& path,
                                              std::string_view extension);
// The output path of a conversion: `requested` resolved, or the input with its extension
// replaced.
std::filesystem::path output_path_for(const std::optional<std::filesystem::path>& requested,
                                      const std::filesystem::path& input,
                                      std::string_view extension);
// Makes `dir` as a new private folder (its parents as needed); fails when it exists.
base::IoResult<void> create_private_dir(const std::filesystem::path& dir);

// A new private folder for one flow's intermediate files in the scratch folder,
// `unique_scratch_path` of `flow` ("comic", "chain", "recompress"): a marked folder under this run's lease,
// so that what a run killed outright left in one goes with the first flow folder a later run
// makes (that run's scratch folder itself stays). The caller removes it.
base::IoResult<platform::MarkedFolder> make_flow_folder(std::string_view flow);

// ---- detection -----------------------------------------------------------------

// What detecting an input gave: its detection, or the message a conversion of it fails with.
using InputDetection = std::expected<formats::Detection, std::string>;
InputDetection detect_input(const std::filesystem::path& input);

// `convert_file` for an input that the caller has detected already: a batch detects each input
// once, so the pool, the output's name, the packs and the route all follow from one reading.
ConvertOutcome convert_detected(const ConvertRequest& request, const InputDetection& detected);

// `route_is_heavy` and `output_extension_for` for an input of the detected `format`.
bool format_route_is_heavy(const engine_registry::EngineRegistry& registry,
                           std::string_view format, std::string_view target);
std::string format_output_extension(const engine_registry::EngineRegistry& registry,
                                    std::string_view format, std::string_view target);

// ---- event adapters ------------------------------------------------------------

scheduler::ProgressFn forward_engine_progress(const ProgressSink& sink);
scheduler::ProgressFn first_hop_progress(const ProgressSink& sink);
scheduler::ProgressFn second_hop_progress(const ProgressSink& sink);
ArchiveSink forward_archive_event(const ProgressSink& sink);
scheduler::NoteFn forward_engine_notes(const ProgressSink& sink);

// ---- pack preparation ----------------------------------------------------------

struct PackContext {
  const pack_manager::Manifest& manifest;
  const common::ConvertOptions& options;
  const ProgressSink& progress;
  const std::filesystem::path& origin;
};

// A pack made ready for use: its folder, and the lock (taken before the installed test) that
// keeps that folder from being swapped for a newer version. Whoever runs the pack's programs
// keeps the lock until they have ended; dropping it lets the folder go.
struct ReadyPack {
  std::filesystem::path dir;
  pack_manager::PackLock lock;
};
using ReadyPackResult = std::expected<ReadyPack, std::string>;

// The pack holding `engine`'s wrapper program; none for the comic flow and NativeHeic.
std::optional<std::string_view> engine_pack(engine_registry::Engine engine);
// The pack a batch installs ahead for `engine`: as above, but comics need "archives".
std::optional<std::string_view> batch_engine_pack(engine_registry::Engine engine);

ReadyPackResult ensure_pack_installed(const pack_manager::Manifest& manifest, std::string_view pack,
                                 const std::filesystem::path& origin,
                                 const pack_manager::FetchProgress& progress);
// Where a route's packs are prepared: for a direct route, downloads are reported and a
// language or model pack that fails is named; a chain's hop reports no downloads and passes
// those failures on as they are.
enum class RouteStep { Direct, ChainHop };

ReadyPackResult ensure_consented_pack(const PackContext& context, std::string_view pack,
                                 RouteStep step = RouteStep::Direct);
// The refusal text when `pack` is opt-in in the manifest and not enabled, else none.
std::optional<std::string> opt_in_refusal(const PackContext& context, std::string_view pack);
pack_manager::FetchProgress report_download_progress(const ProgressSink& sink,
                                                     std::string pack);
std::string mark_pack_error(std::string text);

// `engine`'s converter pack, or the message that it has none.
std::expected<std::string_view, std::string> converter_pack(engine_registry::Engine engine);

// What an engine run takes from its packs.
struct EngineSetup {
  std::filesystem::path pack_dir;
  // The locks of the engine's pack and of the language or model packs: held while it runs.
  std::vector<pack_manager::PackLock> locks;
  // The conversion's options, with the speech model's path added for the speech engine.
  common::ConvertOptions options;
};

// Prepares `engine`'s converter pack `pack` and, for the OCR and speech engines, the language
// packs or the model the options ask for, announcing each as PackReady.
std::expected<EngineSetup, std::string> prepare_engine_packs(const PackContext& context,
                                                             engine_registry::Engine engine,
                                                             std::string_view pack,
                                                             RouteStep step);
std::vector<std::string> ocr_lang_packs(const common::ConvertOptions& options);
std::expected<void, std::string> install_ocr_language(const std::filesystem::path& ocr_dir,
                                                      std::string_view lang_pack,
                                                      const std::filesystem::path& lang_dir);
std::string stt_model_pack(const common::ConvertOptions& options);
std::expected<void, std::string> check_narratable_text(const std::filesystem::path& input,
                                                       std::string_view format);
// The model path as the engine receives it through MC_STT_MODEL.
std::string stt_model_entry(const std::filesystem::path& model_pack_dir);

// ---- chains and the size search ------------------------------------------------

ConvertOutcome convert_chain(const ConvertRequest& request, std::string_view format,
                             const engine_registry::ChainRoute& chain);

// "1000 B", "488 KB", "1.0 MB".
std::string size_text(std::uint64_t bytes);

ConvertOutcome convert_to_target_size(const engine_registry::Route& route,
                                      const std::filesystem::path& pack_dir,
                                      const std::filesystem::path& input,
                                      const std::filesystem::path& output,
                                      common::CollisionPolicy policy,
                                      const common::ConvertOptions& options,
                                      std::uint64_t max_bytes,
                                      const scheduler::CancelFlag& cancel,
                                      const ProgressSink& progress);

// ---- route lookups ----------------------------------------------------------------

// The first route and first chain for a pair, in table and creation order.
const engine_registry::Route* first_route(const engine_registry::EngineRegistry& registry,
                                          std::string_view source, std::string_view target);
const engine_registry::Route* first_route(const std::vector<engine_registry::Route>& routes,
                                          std::string_view source, std::string_view target);
const engine_registry::ChainRoute* first_chain(const engine_registry::EngineRegistry& registry,
                                               std::string_view source, std::string_view target);

}  // namespace vantorix::orchestrator
