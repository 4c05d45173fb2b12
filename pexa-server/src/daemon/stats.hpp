// Package statistics: stats/<package id>.json in the data folder, one slot per canvas (runs, nodes,
// errors, tokens, the latest run and a log of the latest 50 runs) and a tally per UTC day under
// "daily". Only the run route writes it. Counters are signed 64-bit and saturate instead of
// overflowing; updates of one package's file take turns, so runs that finish together all count. No
// operation reports an error: a file that cannot be read counts as empty, one that cannot be written
// stays as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace pexa::daemon::stats {

namespace fs = std::filesystem;

inline constexpr std::size_t kLogLimit = 50;

// stats/<id>.json under `data_dir` (the data folder when omitted); nothing for an id that breaks the
// segment rule.
std::optional<fs::path> file(const fs::path& data_dir, std::string_view package_id);
std::optional<fs::path> file(std::string_view package_id);

// The parsed file: {} when it is missing, unreadable or not JSON (or the id breaks the segment rule);
// any other JSON value unchanged.
json::Json load(const fs::path& data_dir, std::string_view package_id);
json::Json load(std::string_view package_id);

// Writes pretty JSON through a temporary file and a rename; silent on failure.
void save(const fs::path& data_dir, std::string_view package_id, const json::Json& value);

// {"runs": 0, "nodes_total": 0, "errors_total": 0, "last_run_at": null, "log": []}
json::Json empty_slot();

// What one successful run result counts for.
struct RunCounts {
  std::int64_t nodes = 0;
  std::int64_t errors = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
};
RunCounts count_run(const json::Json& result);

// Folds one successful run (the run_canvas result) into the file, at `now` (Unix seconds).
void record(const fs::path& data_dir, std::string_view package_id, std::string_view canvas,
            const json::Json& result, std::int64_t now);
void record(std::string_view package_id, std::string_view canvas, const json::Json& result);

// Records one failed run with its error text.
void record_error(const fs::path& data_dir, std::string_view package_id, std::string_view canvas,
                  std::string_view error_text, std::int64_t now);
void record_error(std::string_view package_id, std::string_view canvas, std::string_view error_text);

// The UTC date of Unix seconds as YYYY-MM-DD (1970-01-01 for times before the epoch).
std::string utc_date(std::int64_t seconds);

}  // namespace pexa::daemon::stats
