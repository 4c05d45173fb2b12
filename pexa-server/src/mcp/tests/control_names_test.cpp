// Names with control characters in every tool argument that becomes part of a path: refused with the
// operation's own not-found or bad-name text, and nothing on disk is made, changed or removed. A NUL
// would otherwise cut the path short at the system call ("plan\0x" would make the folder "plan").
#include <gtest/gtest.h>

#include <map>

#include "mcp/dispatch.hpp"
#include "mcp_test_util.hpp"

namespace pexa::mcp {
namespace {

using testing::canvas_manifest;
using testing::TempDir;
using testing::write_fund_node;

// Every path under `root` with the bytes of each file ("/" for a folder, "->target" for a link).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string rel = fs::relative(p, root).string();
    if (it->is_symlink()) {
      out[rel] = "->" + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = testing::slurp(p);
    }
  }
  return out;
}

class ControlNames : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("p/qac.json", R"({"id":"p","title":"P","version":"1.0"})");
    write_fund_node(tmp, "p", "n1", "one");
    tmp.write("p/canvases/default/manifest.json",
              canvas_manifest("p_default", R"([{"id":"one","path":"nodes/n1"}])"));
    tmp.write("p/docs/AGENT.md", "agent");
    tmp.write("p/docs/n1.md", "doc");
  }
  std::string run(const std::string& tool, const std::string& args) const {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    if (!parsed) return "";
    auto r = dispatch(McpCatalog{tmp.path()}, tool, *parsed);
    return r ? json::compact(*r) : "!" + r.error();
  }
  TempDir tmp;
};

TEST_F(ControlNames, RefusedInEveryNameThatBecomesAPath) {
  // "{C}" stands for the control character: a JSON escape in the arguments, the raw character in the
  // expected text (which quotes the name as received).
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  } cases[] = {
      {"open_canvas", R"({"qac_id":"p{C}","canvas":"default"})", "qac not found: p{C}"},
      {"open_canvas", R"({"qac_id":"p","canvas":"default{C}"})", "canvas not found: p/default{C}"},
      {"create_canvas", R"({"qac_id":"p","name":"plan{C}x"})", "bad canvas name"},
      {"create_canvas", R"({"qac_id":"p","name":"plan{C}"})", "bad canvas name"},
      {"create_canvas", R"({"qac_id":"p{C}","name":"plan"})", "qac not found: p{C}"},
      {"create_canvas", R"({"qac_id":"p","name":"plan","from":"default{C}"})",
       "source canvas not found: default{C}"},
      {"delete_canvas", R"({"qac_id":"p","name":"default{C}"})", "bad canvas name"},
      {"delete_canvas", R"({"qac_id":"p{C}","name":"default"})", "qac not found: p{C}"},
      {"add_node", R"({"qac_id":"p","canvas":"default","node_path":"n1{C}"})", "node not in qac fund: n1{C}"},
      {"add_node", R"({"qac_id":"p","canvas":"default{C}","node_path":"n1"})",
       "canvas not found: p/default{C}"},
      {"remove_node", R"({"qac_id":"p{C}","canvas":"default","node_id":"one"})", "qac not found: p{C}"},
      {"set_node_config", R"({"qac_id":"p","canvas":"default{C}","node_id":"one","patch":{"a":1}})",
       "canvas not found: p/default{C}"},
      {"run_canvas", R"({"qac_id":"p","canvas":"default{C}"})", "canvas not found: p/default{C}"},
      {"run_canvas", R"({"qac_id":"{C}p","canvas":"default"})", "qac not found: {C}p"},
      {"read_doc", R"({"qac_id":"p","path":"docs/AGENT.md{C}x"})",
       "path not allowed: docs/AGENT.md{C}x (любой существующий файл каталога docs/ QAC; skills/**)"},
      {"read_doc", R"({"qac_id":"p{C}","path":"docs/AGENT.md"})", "qac not found: p{C}"},
      {"read_doc", R"({"_ctx":{"node":"n1{C}"},"path":"docs/AGENT.md"})", "node not in any qac fund: n1{C}"},
      {"get_docs", R"({"node_path":"n1{C}"})", "bad node_path"},
      {"get_docs", R"({"qac_id":"p{C}","node_path":"n1"})", "qac not found: p{C}"},
      {"list_fund_nodes", R"({"qac_id":"p{C}"})", "qac not found: p{C}"},
      {"list_fund_nodes", R"({"node_id":"n1{C}"})", "node not in any qac fund: n1{C}"},
      {"run_node_tool", R"({"qac_id":"p","node_id":"n1{C}"})", "node not in qac fund: n1{C}"},
      {"run_node_tool", R"({"qac_id":"p{C}","node_id":"n1"})", "qac not found: p{C}"},
      {"run_node_tool", R"({"node_id":"n1{C}"})", "node not in any qac fund: n1{C}"},
  };
  // NUL, other C0 controls, DEL and a C1 control. (Controls that are also white space, such as a line
  // feed, are trimmed at the ends of a name like a blank and refused inside it: see below.)
  const struct {
    const char* escape;
    const char* raw;
  } controls[] = {{"\\u0000", ""},
                  {"\\u0001", "\x01"},
                  {"\\u001f", "\x1f"},
                  {"\\u007f", "\x7f"},
                  {"\\u009b", "\xc2\x9b"}};
  auto fill = [](std::string s, const std::string& c) {
    for (auto at = s.find("{C}"); at != std::string::npos; at = s.find("{C}", at + c.size()))
      s.replace(at, 3, c);
    return s;
  };
  const auto before = snapshot(tmp.path());
  for (const auto& c : cases) {
    for (const auto& k : controls) {
      const std::string raw = k.raw[0] ? std::string(k.raw) : std::string(1, '\0');
      SCOPED_TRACE(std::string(c.tool) + " " + fill(c.args, k.escape));
      EXPECT_EQ(run(c.tool, fill(c.args, k.escape)), "!" + fill(c.want, raw));
    }
  }
  EXPECT_EQ(run("create_canvas", R"({"qac_id":"p","name":"plan\nx"})"), "!bad canvas name");
  EXPECT_EQ(run("create_canvas", R"({"qac_id":"p","name":"plan\u0085x"})"), "!bad canvas name");
  EXPECT_EQ(snapshot(tmp.path()), before);
  // The same names without the control character work.
  EXPECT_EQ(run("create_canvas", R"({"qac_id":"p","name":"plan"})"), R"({"canvas":"plan"})");
  EXPECT_EQ(run("read_doc", R"({"qac_id":"p","path":"docs/AGENT.md"})"),
            R"({"content":"agent","path":"docs/AGENT.md"})");
}

}  // namespace
}  // namespace pexa::mcp
