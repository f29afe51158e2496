/*
 * Builds the exact text that the watch, archive and bundle commands print, with one std::visit arm
 * for each event kind. Each print_ function only writes what its matching _line or _text function
 * returns, so the wording can be compared as plain strings. Watch lines choose their stream per
 * event. Archive lines always go to standard output. A conversion's notes always go to standard
 * error, after their line.
 */
#include "event_printers.h"

#include <fmt/format.h>

namespace vantorix::cli {

namespace {
// Only the one named reason prints its own name; any other reason value prints as "OptIn".
std::string_view fmt_exclusion_reason(pack_manager::ExclusionReason reason) {
  return reason == pack_manager::ExclusionReason::CiscoOrigin ? "CiscoOrigin" : "OptIn";
}
}  // namespace

WatchEventLine watch_event_line(const watch::WatchEvent& event) {
  using E = watch::WatchEvent;
  return std::visit(
      base::Overloaded{
          [](const E::Watching& e) {
            return WatchEventLine{false, fmt::format("watching {} (outputs → {})\n",
                                                     display_path(e.folder), display_path(e.outputs))};
          },
          [](const E::Converted& e) {
            // A path whose filename() is empty, such as "/", is shown whole, so the line never
            // names an empty file.
            const Path name = e.input.filename().empty() ? e.input : e.input.filename();
            std::string notes;
            // Each note gets its own line, headed by the same short name as the main line; with no
            // notes the string stays empty.
            for (const auto& note : e.notes) notes += fmt::format("note: {}: {}\n", display_path(name), note);
            return WatchEventLine{false,
                                  fmt::format("converted {} → {}\n", display_path(name), display_path(e.output)),
                                  std::move(notes)};
          },
          // The conversion's message stays unprinted: the line says why already.
          [](const E::Skipped& e) {
            return WatchEventLine{
                true, fmt::format("skipped {} (no route for the preset target)\n", display_path(e.input))};
          },
          [](const E::Failed& e) {
            return WatchEventLine{true, fmt::format("failed {}: {}\n", display_path(e.input), e.message)};
          },
      },
      event.value);
}

void print_watch_event(watch::WatchEvent event) {
  const WatchEventLine line = watch_event_line(event);
  // Watching and Converted lines go to standard output, while Skipped and Failed lines go to
  // standard error.
  if (line.to_stderr) {
    write_stderr(line.text);
  } else {
    write_stdout(line.text);
  }
  // Notes go to standard error even when their line went to standard output, and they always come
  // after that line.
  if (!line.notes.empty()) write_stderr(line.notes);
}

std::string archive_event_line(const orchestrator::ArchiveEvent& event) {
  using E = orchestrator::ArchiveEvent;
  return std::visit(
      base::Overloaded{
          [](const E::PackReady& e) {
            return fmt::format("pack `{}` ready at {}\n", e.pack, display_path(e.path));
          },
          [](const E::Entry& e) { return fmt::format("  {}\n", display_path(e.path)); },
          [](const E::Progress& e) {
            const float percent = e.fraction * 100.0f;  // single precision, as the tool reports it
            return fmt::format("progress: {}%\n", percent_text(percent));
          },
          // Shown as a conversion's caveats are, a line each.
          [](const E::Caveat& e) {
            std::string lines;
            // Running while at <= size means empty text still yields one empty caveat line, and a
            // trailing line end yields a final empty one. For "a\nb" the ends are 1 and then 3,
            // which gives "a" and "b".
            for (std::size_t at = 0; at <= e.text.size();) {
              const std::size_t end = std::min(e.text.find('\n', at), e.text.size());
              lines += fmt::format("⚠ caveat: {}\n", std::string_view(e.text).substr(at, end - at));
              at = end + 1;
            }
            return lines;
          },
      },
      event.value);
}

void print_archive_event(orchestrator::ArchiveEvent event) { write_stdout(archive_event_line(event)); }

std::string bundle_listing_text(const pack_manager::BundleIndex& index) {
  // The packs line is always written; with nothing included it reads "packs (0): " with an empty
  // list.
  std::string text = fmt::format("  target: {}\n", index.target);
  std::string ids;
  for (const auto& pack : index.included) {
    if (!ids.empty()) ids += ", ";
    ids += pack.id;
  }
  text += fmt::format("  packs ({}): {}\n", index.included.size(), ids);
  for (const auto& pack : index.excluded) {
    text += fmt::format("  excluded {} ({})\n", pack.id, fmt_exclusion_reason(pack.reason));
  }
  // These caveats follow every excluded line; the tests expect one per distinct reason, in the
  // order the reasons first appear.
  for (std::string_view note : pack_manager::exclusion_notes(index)) {
    text += fmt::format("  caveat: {}\n", note);
  }
  return text;
}

void print_bundle_listing(const pack_manager::BundleIndex& index) {
  write_stdout(bundle_listing_text(index));
}

}  // namespace vantorix::cli
