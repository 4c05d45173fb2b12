/*
 * Runs assemble_agent on small packages in a temporary folder and checks the canvas it leaves
 * under canvases/default. The first two tests compare whole files with golden copies or literal
 * text, so a change in key order or indentation fails them too. The last one walks a table of
 * manifests and presets for the fallback values, the errors and the cases where nothing is
 * assembled, then tries template folders that cannot be found.
 */
#include "packages/agent.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"

namespace pexa::packages {
namespace {

using pexa::testing::slurp;
using pexa::testing::TempDir;

// Built on the source directory fixed at compile time, so the tests find the golden files from
// whatever directory they are started in.
const fs::path kGolden = fs::path(PEXA_SOURCE_DIR) / "pexa-server/src/packages/tests/golden";

// Template nodes as small as the assembly needs: the declarations and a stand-in container.
fs::path fake_templates(const TempDir& tmp) {
  // The extra key "z" is there to show that setting role_prompt leaves the rest of a config alone;
  // n_chat below has no config at all, the other case to cover.
  tmp.write("templates/n_role/node.json", R"({"id":"n_role","config":{"role_prompt":"","z":[1,2]}})");
  tmp.write("templates/n_role/node.container.v1", "role container");
  tmp.write("templates/n_chat/node.json", R"({"id":"n_chat","label":"Chat"})");
  tmp.write("templates/n_chat/node.container.v1", "chat container");
  tmp.write("templates/n_history/node.json", R"({"id":"n_history"})");
  tmp.write("templates/n_history/node.container.v1", "history container");
  tmp.mkdir("templates/n_history/sub");  // folders are not copied
  // The folder lives inside tmp, so the path is good only as long as the caller's TempDir is.
  return tmp.path() / "templates";
}

TEST(AgentPreset, AssemblesTheDefaultCanvas) {
  TempDir tmp{"pexa-agent"};
  const fs::path templates = fake_templates(tmp);
  tmp.write("pkg/manifest.json", R"({"id":"p","title":"Package"})");
  tmp.write("pkg/agent/canvas.json", R"({"soulPrompt":"Ты — помощник.\nОтвечай кратко."})");
  ASSERT_TRUE(assemble_agent(tmp.path() / "pkg", templates));
  const fs::path canvas = tmp.path() / "pkg/canvases/default";
  EXPECT_EQ(slurp(canvas / "manifest.json"), slurp(kGolden / "agent_manifest.json"));
  // The template lists "id" before "config" and the result has them the other way round: a changed
  // declaration is written pretty-printed with sorted keys.
  EXPECT_EQ(slurp(canvas / "nodes/n_role/node.json"),
            "{\n  \"config\": {\n    \"role_prompt\": \"Ты — помощник.\\nОтвечай кратко.\",\n    \"z\": [\n  "
            "    1,\n"
            "      2\n    ]\n  },\n  \"id\": \"n_role\"\n}");
  // A declaration without config gets one holding only the set key.
  EXPECT_EQ(slurp(canvas / "nodes/n_chat/node.json"),
            "{\n  \"config\": {\n    \"model\": \"qwen3.8-flash\"\n  },\n  \"id\": \"n_chat\",\n  \"label\": "
            "\"Chat\"\n}");
  // Still the template's compact text, unlike the two nodes above: a declaration that needs no
  // change is not reformatted.
  EXPECT_EQ(slurp(canvas / "nodes/n_history/node.json"), R"({"id":"n_history"})");
  EXPECT_EQ(slurp(canvas / "nodes/n_chat/node.container.v1"), "chat container");
  EXPECT_FALSE(fs::exists(canvas / "nodes/n_history/sub"));
  EXPECT_TRUE(fs::exists(tmp.path() / "pkg/agent/canvas.json"));  // the preset stays
}

TEST(AgentPreset, PackagesWithQacJsonGetPathsTheLoaderResolvesFromTheirRoot) {
  TempDir tmp{"pexa-agent-qac"};
  // The root holds qac.json and no manifest.json, which is what selects the other golden manifest.
  tmp.write("pkg/qac.json", R"({"id":"q"})");
  tmp.write("pkg/agent/canvas.json", R"({"soulPrompt":"s"})");
  ASSERT_TRUE(assemble_agent(tmp.path() / "pkg", fake_templates(tmp)));
  EXPECT_EQ(slurp(tmp.path() / "pkg/canvases/default/manifest.json"),
            slurp(kGolden / "agent_manifest_qac.json"));
}

TEST(AgentPreset, PresetFieldsAndFailures) {
  TempDir tmp{"pexa-agent-cases"};
  const fs::path templates = fake_templates(tmp);
  // A row with neither error nor id expects success without a canvas, so the two null pointers
  // together mean "left alone", not "unchecked".
  struct Case {
    const char* manifest;      // root manifest.json, nullptr: none
    const char* preset;        // agent/canvas.json, nullptr: none
    bool canvases;             // the package already has canvases/
    const char* error;         // nullptr: success
    const char* id = nullptr;  // expected canvas id; nullptr: no assembly
    const char* title = nullptr;
    const char* version = nullptr;
    // The rows separate a wrong type from an empty value. A numeric model (5) falls back to the
    // default, while an empty string is kept as the model. A numeric id (7) gives way to the
    // package's "p", and with a missing or unparsable manifest the id becomes "agent". A null
    // version reads as 1.0.0.
    const char* model = nullptr;
  } cases[] = {
      {R"({"id":"p"})", R"({"soulPrompt":"s","model":5,"id":7,"title":"T","version":"2"})", false, nullptr,
       "p", "T", "2", "qwen3.8-flash"},
      {R"({"id":"p"})", R"({"soulPrompt":"s","model":"","id":"own","version":null})", false, nullptr, "own",
       "Агент", "1.0.0", ""},
      {nullptr, R"({"soulPrompt":"s"})", false, nullptr, "agent", "Агент", "1.0.0", "qwen3.8-flash"},
      {"not json", R"({"soulPrompt":"s","model":"m"})", false, nullptr, "agent", "Агент", "1.0.0", "m"},
      {R"({"id":"p"})", R"({"soulPrompt":""})", false, "заготовка без soulPrompt", nullptr},
      {R"({"id":"p"})", R"({"soulPrompt":["s"]})", false, "заготовка без soulPrompt", nullptr},
      {R"({"id":"p"})", R"(["soulPrompt"])", false, "заготовка без soulPrompt", nullptr},
      {R"({"id":"p"})", "{oops", false, "agent/canvas.json: ", nullptr},
      {R"({"id":"p"})", R"({"soulPrompt":"s"})", true, nullptr, nullptr},
      {R"({"id":"p"})", nullptr, false, nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh root for each row, since a canvases folder left by an earlier row would by itself
    // prevent the assembly.
    const fs::path root = tmp.path() / ("pkg" + std::to_string(n++));
    fs::create_directories(root);
    if (c.manifest) tmp.write(root / "manifest.json", c.manifest);
    if (c.preset) tmp.write(root / "agent/canvas.json", c.preset);
    if (c.canvases) tmp.mkdir(root / "canvases/own");
    auto s = assemble_agent(root, templates);
    const std::string what = c.preset ? c.preset : "(no preset)";
    if (c.error) {
      ASSERT_FALSE(s) << what;
      // Only the beginning is compared, so the row with broken JSON does not depend on the
      // parser's own wording after "agent/canvas.json: ".
      EXPECT_EQ(s.error().substr(0, std::string(c.error).size()), c.error) << what;
      continue;
    }
    ASSERT_TRUE(s) << what << ": " << s.error();
    const fs::path manifest = root / "canvases/default/manifest.json";
    // Reached by the row that already has canvases and the row without a preset.
    if (!c.id) {
      EXPECT_FALSE(fs::exists(manifest)) << what;
      continue;
    }
    auto m = json::parse(slurp(manifest));
    ASSERT_TRUE(m) << what;
    EXPECT_EQ((*m)["id"], c.id) << what;
    EXPECT_EQ((*m)["title"], c.title) << what;
    EXPECT_EQ((*m)["version"], c.version) << what;
    auto chat = json::parse(slurp(root / "canvases/default/nodes/n_chat/node.json"));
    ASSERT_TRUE(chat) << what;
    EXPECT_EQ((*chat)["config"]["model"], c.model) << what;
  }
  // Without the template nodes the copy's own failure ends the assembly; what it wrote so far stays.
  for (const fs::path& templates : {tmp.path() / "none", fs::path()}) {
    // Cleared for each pass: folders left by the failed first attempt could make the second count
    // as a package that has its canvases, and it would succeed instead of failing.
    fs::remove_all(tmp.path() / "nt");
    tmp.write("nt/agent/canvas.json", R"({"soulPrompt":"s"})");
    auto missing = assemble_agent(tmp.path() / "nt", templates);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)") << templates;
    // A failed copy must not leave a manifest beside incomplete nodes.
    EXPECT_FALSE(fs::exists(tmp.path() / "nt/canvases/default/manifest.json"));
  }
}

}  // namespace
}  // namespace pexa::packages
