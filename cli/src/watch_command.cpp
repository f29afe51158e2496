// The `watch` sub-command: looks up the preset, announces the watch and prints the loop's
// events until the process is ended.
#include "cli.h"
#include "event_printers.h"
#include "pack-manager/pack_manager.h"
#include "recipe.h"
#include "scheduler/scheduler.h"
#include "watch/watch.h"

namespace vantorix::cli {

ExitStatus run_watch(WatchArgs args, const std::optional<Path>& db) {
  const std::string origin = args.origin ? args.origin->string() : pack_manager::default_pack_origin();
  auto preset = find_preset(db, args.preset);
  if (!preset) {
    print_err("{}\n", preset.error().message);
    return EXIT_FAILED;
  }
  print_out("watching {} → preset `{}` ({}); press Ctrl-C to stop\n", display_path(args.folder),
            args.preset, preset->target_fmt);

  // Nothing in the program sets it: the watch ends with the process.
  const auto stop = scheduler::new_cancel_flag();
  const EndWhenReaderGone end_when_reader_gone;
  watch::WatchOptions options;
  options.extensions = {};
  options.settle_ms = 400;
  options.tick_ms = 100;
  options.recursive = false;
  const watch::WatchSink sink = print_watch_event;
  auto watched = watch::run_watch_loop(args.folder, *preset, origin, std::move(options), stop, sink);
  if (!watched) {
    print_err("{}\n", watch::fmt_watch_error(watched.error()));
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

}  // namespace vantorix::cli
