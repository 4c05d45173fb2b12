/*
 * Installs a spdlog logger on standard error as the process default, then sets its level from the
 * environment.
 */
#include "common/logging.hpp"

#include <cstdlib>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace pexa::logging {

void init() {
  auto logger = std::make_shared<spdlog::logger>("pexa", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spdlog::set_default_logger(logger);
  spdlog::level::level_enum level = spdlog::level::warn;
  if (const char* v = std::getenv("SPDLOG_LEVEL")) {
    std::string s(v);
    // Matching is by whole name and case-sensitive: "debug" selects debug, while "DEBUG" matches
    // nothing and leaves the warn set above.
    for (auto l : {spdlog::level::trace, spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
                   spdlog::level::err, spdlog::level::critical, spdlog::level::off}) {
      auto name = spdlog::level::to_string_view(l);
      if (s == std::string(name.data(), name.size()) || (l == spdlog::level::warn && s == "warning") ||
          (l == spdlog::level::err && s == "error"))
        level = l;
    }
  }
  // Comes after set_default_logger because spdlog applies the level to the loggers registered by
  // then.
  spdlog::set_level(level);
}

}  // namespace pexa::logging
