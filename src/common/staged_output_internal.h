// Internal: a switch that lets tests run the commit's fallback on a file system that has
// the no-replace rename.
#pragma once

namespace vantorix::common::detail {

// On: every move that must not replace a file takes the hard-link path that file systems
// without the no-replace rename use. Process-wide; off by default.
void force_link_fallback(bool on);

}  // namespace vantorix::common::detail
