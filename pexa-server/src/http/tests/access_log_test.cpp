#include "http/access_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa::http {
namespace {

// Writers on many threads push the log across the limit several times: only one rotation happens
// per crossing, every record stays one whole line in one of the two files, and neither file grows
// far beyond the limit.
TEST(AccessLog, RotationUnderConcurrentWritersKeepsWholeRecordsAndBoundedFiles) {
  pexa::testing::TempDir tmp("pexa-access-log");
  const auto log = tmp.path() / "logs" / "http-access.log";
  const auto old = tmp.path() / "logs" / "http-access.log.1";
  constexpr int kThreads = 8;
  constexpr std::size_t kRecord = 1000;
  const std::size_t per_thread = (25 * 1024 * 1024) / kRecord / kThreads;

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (std::size_t i = 0; i < per_thread; ++i) {
        std::string head = std::to_string(t) + ":" + std::to_string(i) + ":";
        log_request(log, head + std::string(kRecord - head.size(), 'r'));
      }
    });
  for (auto& w : writers) w.join();
  log_request(log, "last");

  const std::string current = pexa::testing::slurp(log), rotated = pexa::testing::slurp(old);
  const std::uint64_t slack = kThreads * (kRecord + 1);
  EXPECT_LE(current.size(), kLogRotateSize + slack);
  EXPECT_GT(rotated.size(), kLogRotateSize - slack);
  EXPECT_LE(rotated.size(), kLogRotateSize + slack);
  std::set<std::string> seen;
  std::stringstream lines(rotated + current);
  std::string last;
  for (std::string line; std::getline(lines, line); last = line) {
    if (line == "last") continue;
    ASSERT_EQ(line.size(), kRecord) << line.substr(0, 40);
    EXPECT_TRUE(seen.insert(line.substr(0, line.find(':', line.find(':') + 1))).second) << "written twice";
  }
  EXPECT_EQ(last, "last");
}

}  // namespace
}  // namespace pexa::http
