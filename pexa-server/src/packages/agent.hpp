// Turning an agent preset (agent/canvas.json) into the canvas "default" built from the template nodes.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace pexa::packages {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultAgentModel = "qwen3.8-flash";

// The installed template node folders (n_role, n_chat, n_history, each with node.json and a signed
// node.container.v1): agent-template/nodes in the application's resources (<exe dir>/../Resources) or
// beside the executable. None when neither exists.
std::optional<fs::path> agent_template_dir();

// For a package root without a `canvases` folder that holds agent/canvas.json: copies the template nodes
// into canvases/default/nodes/, sets n_role's `role_prompt` to the preset's soulPrompt and n_chat's `model`
// to its model, and writes the canvas manifest wiring them. Node paths are "nodes/<name>/", which the
// loader resolves against the canvas folder; in a package with qac.json the loader resolves them against
// the package root instead, so there they name the same folders as "canvases/default/nodes/<name>/".
// Anything else: nothing happens. Errors: "agent/canvas.json: ..." (not JSON), "заготовка без soulPrompt",
// or the system's text.
Status assemble_agent(const fs::path& package_root, const fs::path& templates);

}  // namespace pexa::packages
