// The lines that `watch`, the archive commands and `bundle` print, kept apart from the arms
// so that their wording can be checked without running a flow.
#pragma once

#include <string>

#include "cli.h"
#include "orchestrator/orchestrator.h"
#include "pack-manager/pack_manager.h"
#include "watch/watch.h"

namespace vantorix::cli {

// ---- watch ----------------------------------------------------------------------------

struct WatchEventLine {
  bool to_stderr = false;
  std::string text;  // ends with its line end
  std::string notes = {};  // for standard error after `text`: "note: NAME: TEXT" lines
};
WatchEventLine watch_event_line(const watch::WatchEvent& event);
void print_watch_event(watch::WatchEvent event);

// ---- archive flows --------------------------------------------------------------------

// One line, with its line end, on standard output.
std::string archive_event_line(const orchestrator::ArchiveEvent& event);
void print_archive_event(orchestrator::ArchiveEvent event);

// ---- bundles --------------------------------------------------------------------------

// The lines after a bundle's status line: target, packs, exclusions and their caveats.
std::string bundle_listing_text(const pack_manager::BundleIndex& index);
void print_bundle_listing(const pack_manager::BundleIndex& index);

}  // namespace vantorix::cli
