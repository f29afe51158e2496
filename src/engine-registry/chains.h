// Building blocks of the chain derivation and the queries, shared by the registry's own files
// and its tests.
#pragma once

#include <functional>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

#include "engine-registry/engine_registry.h"

namespace vantorix::engine_registry {

using EngineSet = std::initializer_list<Engine>;
struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& pair) const {
    const std::size_t a = std::hash<std::string_view>{}(pair.first);
    return a ^ (std::hash<std::string_view>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (a << 6) +
                (a >> 2));
  }
};
using PairIndex = std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash>;

// Sorts `ids` and drops repeats.
void sort_unique(std::vector<std::string_view>& ids);

// Sorted distinct sources of the routes into `target` by one of `engines` (not from `target`
// itself).
std::vector<std::string_view> sources_with_route_to(const std::vector<Route>& routes,
                                                    std::string_view target, EngineSet engines);

// Sorted distinct targets of the AI-engine routes from `source`.
std::vector<std::string_view> ai_targets_from(const std::vector<Route>& routes,
                                              std::string_view source);

// The chains made so far, with an index of their pairs.
struct ChainList {
  std::vector<ChainRoute> chains;
  PairIndex pairs;
};

// Appends the chain unless it is a loop, has a direct route, or an earlier chain has the pair.
void add_chain(const PairIndex& direct, ChainList& list, std::string_view source,
               std::string_view via, std::string_view target,
               std::optional<std::string_view> caveat);

}  // namespace vantorix::engine_registry
