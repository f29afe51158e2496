// One conversion event as a short line, for comparing event sequences in tests:
// "Detected png Magic", "EngineChosen Libvips", "PackReady images", "0.5" for progress,
// "Note kept page 1".
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "orchestrator/orchestrator.h"

namespace vantorix::test_origin {

inline std::string event_text(const orchestrator::ProgressEvent& event) {
  using orchestrator::ProgressEvent;
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ProgressEvent::Detected>) return "Detected " + e.format + " " + e.method;
        if constexpr (std::is_same_v<E, ProgressEvent::EngineChosen>) return "EngineChosen " + e.name;
        if constexpr (std::is_same_v<E, ProgressEvent::Caveat>) return "Caveat " + e.text;
        if constexpr (std::is_same_v<E, ProgressEvent::Downloading>) return "Downloading " + e.pack;
        if constexpr (std::is_same_v<E, ProgressEvent::PackReady>) return "PackReady " + e.pack;
        if constexpr (std::is_same_v<E, ProgressEvent::Progress>) return fmt::format("{}", e.fraction);
        if constexpr (std::is_same_v<E, ProgressEvent::Note>) return "Note " + e.text;
      },
      event.value);
}

}  // namespace vantorix::test_origin
