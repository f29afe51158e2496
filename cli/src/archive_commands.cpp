// The `extract`, `create` and `recompress` sub-commands. The password reaches the flow only
// inside the options; nothing here prints it.
#include "cli.h"
#include "event_printers.h"
#include "orchestrator/orchestrator.h"
#include "pack-manager/pack_manager.h"
#include "scheduler/scheduler.h"

namespace vantorix::cli {

namespace {

// Returns the origin given on the command line when there is one, otherwise the pack manager's
// default origin.
Path pack_origin(const std::optional<Path>& origin) {
  return origin ? *origin : Path(pack_manager::default_pack_origin());
}

// Fills only the archive password; every other convert option keeps its default. run_create passes
// nullopt, so creating an archive never carries a password.
common::ConvertOptions archive_options(const std::optional<std::string>& password) {
  common::ConvertOptions options;
  options.archive_password = password;  // an empty one stays empty, not absent
  return options;
}

// Built once on first use and shared by all three commands, so the orchestrator always receives a
// reference to the same static sink, which outlives every call.
const orchestrator::ArchiveSink& archive_sink() {
  static const orchestrator::ArchiveSink sink = print_archive_event;
  return sink;
}

}  // namespace

ExitStatus run_extract(ExtractArgs args) {
  // Each run gets a fresh cancel flag, which is handed to the orchestrator together with the sink.
  const auto cancel = scheduler::new_cancel_flag();
  auto files = orchestrator::extract_archive(args.input, args.out_dir, archive_options(args.password),
                                             pack_origin(args.origin), cancel, archive_sink());
  // A failure is printed to standard error and ends with EXIT_FAILED. Only a success prints to
  // standard output.
  if (!files) {
    print_err("extract failed: {}\n", files.error());
    return EXIT_FAILED;
  }
  print_out("extracted {} file(s) into {}\n", files->size(), display_path(args.out_dir));
  return EXIT_OK;
}

ExitStatus run_create(CreateArgs args) {
  const auto cancel = scheduler::new_cancel_flag();
  auto created = orchestrator::create_archive(args.inputs, args.output, archive_options(std::nullopt),
                                              pack_origin(args.origin), cancel, archive_sink());
  if (!created) {
    print_err("create failed: {}\n", created.error());
    return EXIT_FAILED;
  }
  print_out("created {}\n", display_path(*created));
  return EXIT_OK;
}

ExitStatus run_recompress(RecompressArgs args) {
  const auto cancel = scheduler::new_cancel_flag();
  auto created = orchestrator::recompress_archive(args.input, args.output,
                                                  archive_options(args.password),
                                                  pack_origin(args.origin), cancel, archive_sink());
  if (!created) {
    print_err("recompress failed: {}\n", created.error());
    return EXIT_FAILED;
  }
  print_out("recompressed -> {}\n", display_path(*created));
  return EXIT_OK;
}

}  // namespace vantorix::cli
