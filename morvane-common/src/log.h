#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace morvane_common::log {

// Installs the standard-error sink, the line format and the filter, read from
// MORVANE_LOG (directives "level" or "target=level", comma-separated) and
// MORVANE_LOG_STYLE ("always", "never", otherwise colour on a terminal only).
void init_from_env();

// The logger of one module path, such as "morvane_common::twinlan". Its level
// is the one the most specific matching filter directive gives. Usable before
// init_from_env (then with the default "info" filter).
spdlog::logger& get(std::string_view target);

}  // namespace morvane_common::log
