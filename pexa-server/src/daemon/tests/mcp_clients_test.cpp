#include <gtest/gtest.h>

#include "daemon/tool_routes.hpp"

namespace pexa::daemon {
namespace {

McpClientRecord record(std::string name, std::uint64_t at, std::string sid = "") {
  McpClientRecord r;
  r.name = std::move(name);
  r.mcp_session_id = sid.empty() ? "sid-" + r.name : std::move(sid);
  r.connected_at = r.last_seen = at;
  return r;
}

std::vector<std::string> names(const std::vector<McpClientRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.name);
  return out;
}

TEST(McpClients, RankedNewestFirstWithCreationOrderWithinASecond) {
  McpClients c;
  c.add(record("a", 100));
  c.add(record("b", 200));
  c.add(record("c", 200));
  c.add(record("d", 150));
  c.add(record("e", 50));  // a clock that went back
  EXPECT_EQ(names(c.newest(20)), (std::vector<std::string>{"b", "c", "d", "a", "e"}));
  EXPECT_EQ(names(c.newest(2)), (std::vector<std::string>{"b", "c"}));
}

TEST(McpClients, BoundedToTheNewestRecordsWithShortNames) {
  McpClients c;
  for (std::uint64_t i = 0; i < 100'000; ++i) c.add(record("client-" + std::to_string(i), 1'000 + i / 7));
  EXPECT_EQ(c.size(), McpClients::kMaxRecords);
  auto top = c.newest(3);
  // 99,999 / 7 = 14,285: the last second holds clients 99,995 to 99,999, listed in creation order.
  EXPECT_EQ(names(top), (std::vector<std::string>{"client-99995", "client-99996", "client-99997"}));

  // Touch finds kept records and ignores dropped ones.
  c.touch("sid-client-99996", 777'777);
  c.touch("sid-client-0", 888'888);
  EXPECT_EQ(c.newest(2)[1].last_seen, 777'777u);
  EXPECT_EQ(c.size(), McpClients::kMaxRecords);

  // Names and versions are cut to whole characters within the bound.
  McpClients small;
  McpClientRecord big = record(std::string(McpClients::kMaxText - 1, 'x') + "\xC3\xA9" + "tail", 1);
  big.version = std::string(1'900'000, 'v');
  small.add(big);
  auto kept = small.newest(1).at(0);
  EXPECT_EQ(kept.name, std::string(McpClients::kMaxText - 1, 'x'));
  EXPECT_EQ(kept.version.size(), McpClients::kMaxText);
}

}  // namespace
}  // namespace pexa::daemon
