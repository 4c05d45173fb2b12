/*
 * Checks the tools that serve documents and node descriptions: read_doc by path, get_docs by node,
 * and list_fund_nodes for all nodes of a package. Calls go through dispatch, so argument reading,
 * the choice of package and the file access are tested together. The package comes from qac_id or,
 * failing that, from the node that is named. The later tests add symbolic links and a FIFO to the
 * fixture's files, to show that only regular files inside the package are served.
 */
#include "mcp/docs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp/dispatch.hpp"
#include "mcp_test_util.hpp"

namespace pexa::mcp {
namespace {

// Two packages lie directly in the temporary folder, which serves as the catalog root: p has
// documents and nodes, while q has no nodes folder.
class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("p/qac.json", R"({"id":"p"})");
    tmp.write("p/docs/AGENT.md", "agent rules");
    tmp.write("p/docs/NODES.md", "nodes doc");
    tmp.write("p/docs/n_chat.md", "# chat");
    tmp.write("p/skills/s/SKILL.md", "skill");
    tmp.write("p/state/skills/x/SKILL.md", "state skill");
    tmp.write("p/README.md", "readme");
    // The byte 0xe9 alone at the end is not valid UTF-8, so this file exists but cannot be served
    // as text.
    tmp.write("p/docs/latin1.md", "caf\xe9");
    // Here "outputs" is an object where a list is expected, so the listing shows an empty list
    // instead.
    tmp.write("p/nodes/n_chat/node.json",
              R"({"id":"chat","label":"Chat","inputs":[{"port":"in"}],"outputs":{}})");
    // Holds an address, a name inside a sentence, a name as a whole value and a plain number, so
    // that scrubbing can be seen to change the first three and leave the 7 alone.
    tmp.write("p/nodes/n_chat/knowledge.json",
              R"({"Email":"a@b.c","facts":["Alpha Beta came"],"user_name":"Gamma Delta","age":7})");
    tmp.write("p/nodes/b/node.json", R"({"label":5,"description":"d","config_schema":{"k":1}})");
    // Only a case-sensitive file system keeps this folder apart from "b". Its declaration is valid
    // JSON but no object, so every member takes its default.
    tmp.write("p/nodes/B/node.json", "[1]");
    tmp.write("p/nodes/a/node.json", "{}");
    // A declaration that does not parse keeps the node out of the listing, as does a missing one
    // in no_decl below.
    tmp.write("p/nodes/broken/node.json", "{");
    tmp.write("p/nodes/bad_knowledge/node.json", "{}");
    tmp.write("p/nodes/bad_knowledge/knowledge.json", "{oops");
    tmp.mkdir("p/nodes/no_decl");
    tmp.write("q/qac.json", R"({"id":"q"})");
    // q has NODES.md both in docs and at its root, p only in docs, which shows which of the two is
    // preferred.
    tmp.write("q/docs/NODES.md", "q nodes");
    tmp.write("q/NODES.md", "q root nodes");
  }
  McpCatalog cat() const { return McpCatalog{tmp.path()}; }
  // Returns the compact answer, or "!" and the error text. The arguments are parsed unchecked, so
  // they must be valid JSON.
  std::string run(const char* tool, const char* args) const {
    auto r = dispatch(cat(), tool, *json::parse(args));
    return r ? json::compact(*r) : "!" + r.error();
  }
  testing::TempDir tmp;
};

TEST_F(DocsTest, ReadDocPathRule) {
  // The Russian part of the message means "any existing file of the docs/ folder of the QAC".
  const std::string refused = " (любой существующий файл каталога docs/ QAC; skills/**)";
  // README.md and qac.json exist in the package, so it is the path rule that refuses them. Two
  // dots are refused even inside a file name, as in "docs/a..b.md", and "Docs/x" shows that case
  // matters.
  for (const char* path :
       {"", "docs/../qac.json", "/tmp/x.md", "README.md", "docs/a..b.md", "qac.json", "Docs/x"}) {
    EXPECT_EQ(run("read_doc", (R"({"qac_id":"p","path":")" + std::string(path) + R"("})").c_str()),
              "!path not allowed: " + std::string(path) + refused)
        << path;
  }
  // The path rule comes before the package.
  EXPECT_EQ(run("read_doc", R"({"path":"README.md"})"), "!path not allowed: README.md" + refused);
}

TEST_F(DocsTest, ReadDocServesFilesBelowThePackage) {
  struct Case {
    const char* args;
    const char* want;
  };
  // NODES.md is looked for at the package root and then in docs, and the answer names the path
  // that was read; AGENT.md has no such fallback. A blank qac_id counts as absent, so "/n_chat/"
  // from _ctx, with its slashes stripped, picks the package. "docs/" passes the path rule but
  // names a folder, not a file.
  const Case cases[] = {
      {R"({"qac_id":"p","path":"docs/AGENT.md"})", R"({"content":"agent rules","path":"docs/AGENT.md"})"},
      {R"({"qac_id":"p","path":"skills/s/SKILL.md"})", R"({"content":"skill","path":"skills/s/SKILL.md"})"},
      {R"({"qac_id":"p","path":"state/skills/x/SKILL.md"})",
       R"({"content":"state skill","path":"state/skills/x/SKILL.md"})"},
      {R"({"qac_id":"p","path":"NODES.md"})", R"({"content":"nodes doc","path":"docs/NODES.md"})"},
      {R"({"qac_id":"q","path":"NODES.md"})", R"({"content":"q root nodes","path":"NODES.md"})"},
      {R"({"qac_id":"p","path":"AGENT.md"})", "!file not found: AGENT.md"},
      {R"({"qac_id":"p","path":"docs/"})", "!file not found: docs/"},
      {R"({"qac_id":"p","path":"docs/latin1.md"})",
       "!read docs/latin1.md: stream did not contain valid UTF-8"},
      {R"({"qac_id":"   ","_ctx":{"node":"/n_chat/"},"path":"docs/AGENT.md"})",
       R"({"content":"agent rules","path":"docs/AGENT.md"})"},
      {R"({"qac_id":"   ","path":"docs/AGENT.md"})", "!read_doc: pass qac_id or _ctx.node"},
      {R"({"_ctx":{"node":5},"path":"docs/AGENT.md"})", "!read_doc: pass qac_id or _ctx.node"},
      {R"({"_ctx":"n_chat","path":"docs/AGENT.md"})", "!read_doc: pass qac_id or _ctx.node"},
      {R"({"_ctx":{"node":"n_missing"},"path":"docs/AGENT.md"})", "!node not in any qac fund: n_missing"},
      {R"({"_ctx":{"node":"a/b"},"path":"docs/AGENT.md"})", "!node not in any qac fund: a/b"},
      {R"({"qac_id":"zz","path":"docs/AGENT.md"})", "!qac not found: zz"},
      {R"({"qac_id":"p"})", "!missing arg: path"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("read_doc", c.args), c.want) << c.args;
}

// Folders come in byte order, so "B" stands before "a". Members that are missing or of the wrong
// type, such as the label 5 in b, are replaced by empty ones.
TEST_F(DocsTest, ListFundNodesSortsByFolderAndDefaultsMembers) {
  // A given qac_id decides alone; the node_id beside it names no node and does no harm.
  EXPECT_EQ(
      run("list_fund_nodes", R"({"qac_id":"p","node_id":"ignored"})"),
      R"([{"config_schema":{},"description":"","inputs":[],"label":"","outputs":[],"path":"B"},)"
      R"({"config_schema":{},"description":"","inputs":[],"label":"","outputs":[],"path":"a"},)"
      R"({"config_schema":{"k":1},"description":"d","inputs":[],"label":"","outputs":[],"path":"b"},)"
      R"({"config_schema":{},"description":"","inputs":[],"label":"","outputs":[],"path":"bad_knowledge"},)"
      R"({"config_schema":{},"description":"","inputs":[{"port":"in"}],"label":"Chat","outputs":[],)"
      R"("path":"n_chat"}])");
  // The slashes are stripped and node "a" leads to package p. Only the start is compared, enough
  // to show a non-empty list.
  EXPECT_EQ(run("list_fund_nodes", R"({"node_id":"/a/"})").substr(0, 2), "[{");
  EXPECT_EQ(run("list_fund_nodes", R"({"qac_id":" "})"), "!list_fund_nodes: pass qac_id or node_id");
  // Nothing is left of "//" once the slashes are stripped, so the node counts as not given.
  EXPECT_EQ(run("list_fund_nodes", R"({"node_id":"//"})"), "!list_fund_nodes: pass qac_id or node_id");
  EXPECT_EQ(run("list_fund_nodes", R"({"node_id":"zz"})"), "!node not in any qac fund: zz");
  // Listing a package without a nodes folder is an error, whereas count_fund_nodes answers 0 for a
  // missing folder.
  std::string no_fund = run("list_fund_nodes", R"({"qac_id":"q"})");
  EXPECT_EQ(no_fund, "!No such file or directory (os error 2)");
}

TEST_F(DocsTest, GetDocsServesMarkdownAndScrubbedKnowledge) {
  // Read errors contain the full path, so some expected texts can only be put together at run
  // time; the cases therefore hold std::string and not pointers.
  std::string root = tmp.path().string();
  struct Case {
    std::string args, want;
  };
  // "md" and "knowledge" are accepted beside the names given in the error text, and a doc that is
  // not text, such as 7, falls back to the markdown. "///" is empty after stripping and counts as
  // missing, while blanks are a bad name. A folder without node.json, such as no_decl, is no node.
  const Case cases[] = {
      {R"({"qac_id":"p","node_path":"n_chat"})",
       R"({"content":"# chat","node":"n_chat","path":"docs/n_chat.md"})"},
      {R"({"node_path":"/n_chat/","doc":"md"})",
       R"({"content":"# chat","node":"n_chat","path":"docs/n_chat.md"})"},
      {R"({"node_path":"n_chat","doc":"knowledge"})",
       R"({"content":{"Email":"[scrubbed]","age":7,"facts":["[личное имя] came"],"user_name":"[личное имя]"},)"
       R"("node":"n_chat","path":"nodes/n_chat/knowledge.json"})"},
      {R"({"node_path":"///"})", "!get_docs: node_path required"},
      {R"({"node_path":"a/b"})", "!bad node_path"},
      {R"({"node_path":"a\\b"})", "!bad node_path"},
      {R"({"node_path":"a..b"})", "!bad node_path"},
      {R"({"node_path":"   "})", "!bad node_path"},
      {R"({"qac_id":"q","node_path":"n_chat"})", "!node not in qac fund: n_chat"},
      {R"({"qac_id":"p","node_path":"no_decl"})", "!node not in qac fund: no_decl"},
      {R"({"node_path":"nope"})", "!node not in any qac fund: nope"},
      {R"({"node_path":"n_chat","doc":"Doc"})", "!unknown doc: Doc (expected 'doc' or 'knowledge.json')"},
      {R"({"node_path":"n_chat","doc":""})", "!unknown doc:  (expected 'doc' or 'knowledge.json')"},
      {R"({"node_path":"n_chat","doc":7})",
       R"({"content":"# chat","node":"n_chat","path":"docs/n_chat.md"})"},
      {R"({"node_path":"a"})", "!read " + root + "/p/docs/a.md: No such file or directory (os error 2)"},
      {R"({"node_path":"a","doc":"knowledge.json"})",
       "!read " + root + "/p/nodes/a/knowledge.json: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(run("get_docs", c.args.c_str()), c.want) << c.args;
  // Only the prefix is compared, since the rest is the parser's own wording.
  std::string bad = run("get_docs", R"({"node_path":"bad_knowledge","doc":"knowledge.json"})");
  EXPECT_EQ(bad.rfind("!parse " + root + "/p/nodes/bad_knowledge/knowledge.json: ", 0), 0u) << bad;
}

// Documents are read beneath their package: a symbolic link that leads out of it (absolute, relative,
// or through a linked folder) names no document, while links that stay inside still work.
TEST_F(DocsTest, DocumentsThroughLinksStayInsideThePackage) {
  // This folder lies beside p, within the catalog root but outside the package.
  const fs::path outside = tmp.write("outside/secret.txt", "secret");
  const fs::path p = tmp.path() / "p";
  fs::create_symlink(outside, p / "docs/absolute.md");
  fs::create_symlink("../../outside/secret.txt", p / "docs/relative.md");
  // Another package in the same catalog is also outside: the boundary is the package, not the
  // root.
  fs::create_symlink("../../q/docs/NODES.md", p / "docs/other_package.md");
  fs::create_symlink(outside.parent_path(), p / "skills/linked_dir");
  // A link's target is taken from the folder that holds the link, so this one ends at
  // p/skills/s/SKILL.md.
  fs::create_symlink("../skills/s/SKILL.md", p / "docs/inside.md");
  // On Linux /proc/self/root leads to the root folder of the process, so this is a roundabout way
  // to the same outside file.
  fs::create_symlink("/proc/self/root/" + outside.relative_path().string(), p / "docs/magic.md");
  fs::create_symlink(outside, p / "NODES.md");  // the fallback to docs/NODES.md is taken instead
  // get_docs first checks that the node is declared, so without this file the two links below
  // would not be reached.
  tmp.write("p/nodes/n_link/node.json", "{}");
  fs::create_symlink(outside, p / "docs/n_link.md");
  fs::create_symlink(outside, p / "nodes/n_link/knowledge.json");

  struct Case {
    const char* args;
    const char* want;
  };
  const Case read_doc_cases[] = {
      {R"({"qac_id":"p","path":"docs/absolute.md"})", "!file not found: docs/absolute.md"},
      {R"({"qac_id":"p","path":"docs/relative.md"})", "!file not found: docs/relative.md"},
      {R"({"qac_id":"p","path":"docs/other_package.md"})", "!file not found: docs/other_package.md"},
      {R"({"qac_id":"p","path":"skills/linked_dir/secret.txt"})",
       "!file not found: skills/linked_dir/secret.txt"},
      {R"({"qac_id":"p","path":"docs/magic.md"})", "!file not found: docs/magic.md"},
      {R"({"qac_id":"p","path":"docs/inside.md"})", R"({"content":"skill","path":"docs/inside.md"})"},
      {R"({"qac_id":"p","path":"NODES.md"})", R"({"content":"nodes doc","path":"docs/NODES.md"})"},
  };
  for (const Case& c : read_doc_cases) EXPECT_EQ(run("read_doc", c.args), c.want) << c.args;

  const std::string root = tmp.path().string();
  // get_docs tells why the read failed, while read_doc reports the same kind of link as a file not
  // found.
  EXPECT_EQ(run("get_docs", R"({"qac_id":"p","node_path":"n_link"})"),
            "!read " + root + "/p/docs/n_link.md: the path leads out of the package");
  EXPECT_EQ(run("get_docs", R"({"qac_id":"p","node_path":"n_link","doc":"knowledge"})"),
            "!read " + root + "/p/nodes/n_link/knowledge.json: the path leads out of the package");
}

// A FIFO where a document should be is no document, and reading it never waits for a writer.
TEST_F(DocsTest, DocumentsMustBeRegularFiles) {
  // An ordinary open of a FIFO for reading blocks until a writer opens it, so such a read would
  // hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((tmp.path() / "p/docs/fifo.md").c_str(), 0600), 0);
  // The declaration lets get_docs accept the node and go on to docs/fifo.md.
  tmp.write("p/nodes/fifo/node.json", "{}");
  EXPECT_EQ(run("read_doc", R"({"qac_id":"p","path":"docs/fifo.md"})"), "!file not found: docs/fifo.md");
  EXPECT_EQ(run("get_docs", R"({"qac_id":"p","node_path":"fifo"})"),
            "!read " + tmp.path().string() + "/p/docs/fifo.md: not a regular file");
}

}  // namespace
}  // namespace pexa::mcp
