/*
 * Keeps run statistics for a package in one JSON file: record folds a successful run into the slot
 * of its canvas and into the tally of its UTC day, and record_error notes a failed run in the
 * slot. Both follow the same path: check the package id, take the file's lock, load, change the
 * parsed value in memory and save it whole. The lock has to come before the load and last until
 * after the save, or two runs that end together would start from the same numbers and one would be
 * lost. Stored values are not relied on to have the expected type: a bad counter counts as 0, and
 * a slot, log or day of the wrong type is left as it is.
 */
#include "daemon/stats.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

#include "common/files.hpp"
#include "common/names.hpp"
#include "common/paths.hpp"
#include "daemon/file_locks.hpp"

namespace pexa::daemon::stats {

namespace {

using json::Json;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Seconds since the epoch, with a clock set before 1970 giving 0.
std::int64_t now_seconds() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// A counter as stored: a JSON integer within the signed 64-bit range, else 0.
std::int64_t counter(const Json& v) {
  // Unsigned comes first because is_number_integer is true for unsigned values too, and reading a
  // large one as signed would wrap. 9223372036854775808, one above kMax, becomes 0 here instead of
  // a negative count.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

// A missing key reads as 0, which lets add_to create counters that older slots or empty_slot do
// not have.
std::int64_t member_counter(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? 0 : counter(*it);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // A sum can only overflow when both numbers have the same sign, so the sign of b alone tells
  // which end to stay at: kMax + 1 stays kMax, kMin - 1 stays kMin.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

void add_to(Json& obj, const char* key, std::int64_t amount) {
  obj[key] = saturating_add(member_counter(obj, key), amount);
}

// Appends at the end and drops from the front, so the newest kLogLimit entries stay in order. With
// 50 entries stored, the 51st pushes out one; a longer stored log is cut back to 50 in the same
// step.
void append_log(Json& slot, Json entry) {
  auto log = slot.find("log");
  if (log == slot.end() || !log->is_array()) return;
  log->push_back(std::move(entry));
  if (log->size() > kLogLimit)
    log->erase(log->begin(), log->begin() + static_cast<long>(log->size() - kLogLimit));
}

// The slot of `canvas`, a fresh one inserted when there is none.
Json& slot_of(Json& stats, std::string_view canvas) {
  // The value must be a JSON object, which both callers check first. The returned reference points
  // into it, so changes to the slot are changes to what gets saved.
  auto it = stats.find(std::string(canvas));
  if (it == stats.end()) it = stats.emplace(std::string(canvas), empty_slot()).first;
  return *it;
}

// Finds the list of node runs, either the result itself when it is an array or the array at
// result.trace.result, as in {"result":{"trace":{"result":[...]}}}. The pointer leads into the
// argument and is null when a step is missing or the end is not an array.
const Json* trace_of(const Json& result) {
  if (result.is_array()) return &result;
  const Json* v = &result;
  for (const char* key : {"result", "trace", "result"}) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v->is_array() ? v : nullptr;
}

}  // namespace

std::optional<fs::path> file(const fs::path& data_dir, std::string_view package_id) {
  auto id = names::path_package_id(package_id);
  if (!id) return std::nullopt;
  return data_dir / "stats" / (*id + ".json");
}

std::optional<fs::path> file(std::string_view package_id) { return file(paths::app_data(), package_id); }

json::Json load(const fs::path& data_dir, std::string_view package_id) {
  auto path = file(data_dir, package_id);
  if (!path) return Json::object();
  auto text = files::read(*path);
  if (!text) return Json::object();
  auto value = json::parse(*text);
  if (!value) return Json::object();
  return std::move(*value);
}

json::Json load(std::string_view package_id) { return load(paths::app_data(), package_id); }

void save(const fs::path& data_dir, std::string_view package_id, const json::Json& value) {
  auto path = file(data_dir, package_id);
  if (!path) return;
  if (!files::make_private_dirs(data_dir, "stats")) return;
  (void)files::replace(*path, json::pretty(value), files::Access::owner_only);
}

json::Json empty_slot() {
  return Json{
      {"runs", 0}, {"nodes_total", 0}, {"errors_total", 0}, {"last_run_at", nullptr}, {"log", Json::array()}};
}

// Every trace entry counts as a node, even one that is not an object. The trace [{"error":"x"},
// {"outputs":{"tokens_in":5}}, 7] gives 3 nodes, 1 error and 5 tokens in; without a trace all
// counts stay 0.
RunCounts count_run(const json::Json& result) {
  RunCounts c;
  const Json* trace = trace_of(result);
  if (!trace) return c;
  c.nodes = static_cast<std::int64_t>(trace->size());
  for (const Json& run : *trace) {
    if (!run.is_object()) continue;
    // A null or empty error text means the node did not fail. A failed node goes on to the outputs
    // below, so the tokens it used still count.
    if (auto e = run.find("error");
        e != run.end() && e->is_string() && !e->get_ref<const std::string&>().empty())
      ++c.errors;
    auto outputs = run.find("outputs");
    if (outputs == run.end() || !outputs->is_object()) continue;
    c.tokens_in = saturating_add(c.tokens_in, member_counter(*outputs, "tokens_in"));
    c.tokens_out = saturating_add(c.tokens_out, member_counter(*outputs, "tokens_out"));
  }
  return c;
}

std::string utc_date(std::int64_t seconds) {
  using namespace std::chrono;
  // Rounds down to whole days: second 86399 is still 1970-01-01, second 86400 is 1970-01-02.
  const sys_days day{floor<days>(sys_seconds{std::chrono::seconds(seconds < 0 ? 0 : seconds)})};
  const year_month_day ymd{day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

void record(const fs::path& data_dir, std::string_view package_id, std::string_view canvas,
            const json::Json& result, std::int64_t now) {
  auto path = file(data_dir, package_id);
  if (!path) return;
  // Needs nothing from the file, so it is done before the lock is taken and other writers wait
  // less.
  const RunCounts c = count_run(result);
  auto lock = lock_file(*path);
  Json stats = load(data_dir, package_id);
  // A file that holds another JSON value, such as an array, is left untouched because this returns
  // before the save.
  if (!stats.is_object()) return;

  Json& slot = slot_of(stats, canvas);
  if (slot.is_object()) {
    add_to(slot, "runs", 1);
    add_to(slot, "nodes_total", c.nodes);
    if (c.errors > 0) add_to(slot, "errors_total", c.errors);
    slot["last_run_at"] = now;
    // The token totals are not part of empty_slot; they appear with the first run that reports
    // tokens.
    if (c.tokens_in > 0) add_to(slot, "tokens_in_total", c.tokens_in);
    if (c.tokens_out > 0) add_to(slot, "tokens_out_total", c.tokens_out);
    append_log(slot, Json{{"at", now},
                          {"nodes", c.nodes},
                          {"errors", c.errors},
                          {"tokens_in", c.tokens_in},
                          {"tokens_out", c.tokens_out}});
  }

  // Indexing adds a null "daily" when there is none, and the next line turns that, or another
  // wrong type, into an object.
  Json& daily = stats["daily"];
  if (!daily.is_object()) daily = Json::object();
  const std::string date = utc_date(now);
  auto day = daily.find(date);
  if (day == daily.end())
    day = daily
              .emplace(date,
                       Json{{"runs", 0}, {"nodes", 0}, {"errors", 0}, {"tokens_in", 0}, {"tokens_out", 0}})
              .first;
  if (day->is_object()) {
    add_to(*day, "runs", 1);
    add_to(*day, "nodes", c.nodes);
    add_to(*day, "errors", c.errors);
    add_to(*day, "tokens_in", c.tokens_in);
    add_to(*day, "tokens_out", c.tokens_out);
  }
  save(data_dir, package_id, stats);
}

void record(std::string_view package_id, std::string_view canvas, const json::Json& result) {
  record(paths::app_data(), package_id, canvas, result, now_seconds());
}

// A failed run has no result to count, so runs, nodes_total and the daily tally stay as they are;
// errors_total, last_run_at and the log change.
void record_error(const fs::path& data_dir, std::string_view package_id, std::string_view canvas,
                  std::string_view error_text, std::int64_t now) {
  auto path = file(data_dir, package_id);
  if (!path) return;
  auto lock = lock_file(*path);
  Json stats = load(data_dir, package_id);
  if (!stats.is_object()) return;
  Json& slot = slot_of(stats, canvas);
  if (slot.is_object()) {
    add_to(slot, "errors_total", 1);
    slot["last_run_at"] = now;
    append_log(slot, Json{{"at", now}, {"error", std::string(error_text)}});
  }
  save(data_dir, package_id, stats);
}

void record_error(std::string_view package_id, std::string_view canvas, std::string_view error_text) {
  record_error(paths::app_data(), package_id, canvas, error_text, now_seconds());
}

}  // namespace pexa::daemon::stats
