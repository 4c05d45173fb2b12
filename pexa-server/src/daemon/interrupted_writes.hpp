// What a killed rewrite leaves behind: the daemon (and every other program of this user that shares its
// folders) replaces a file by writing "{name}.{pid}-{n}.tmp" beside it and renaming that over it, and a
// kill between the two leaves the temporary file. The daemon's start removes those.
#pragma once

#include <cstddef>
#include <filesystem>

namespace pexa::daemon {

// The folders of the files that are replaced through a temporary file beside them.
struct RewrittenFolders {
  std::filesystem::path data;        // settings.json, stats/{id}.json, snapshots/{id}/{name}.json
  std::filesystem::path activities;  // the folder of activities.json
  std::filesystem::path catalog;     // packages: canvas manifests, node declarations, the install note
  std::filesystem::path chats;       // chat sessions: {package}/{canvas}/{id}.json (and earlier builds'
                                     // __invalid__/{id}.json); never entered through a link
  std::filesystem::path wasm_cache;  // compiled components; never entered through a link
  // The folders of this process: the data folder and the catalog root as start-up has them, the rest
  // from the environment.
  static RewrittenFolders of(std::filesystem::path data, const std::filesystem::path& catalog_root);
};

// Removes the temporary files that interrupted rewrites left in those folders, and nothing else: only
// a regular file named "{name}.{pid}-{n}.tmp" beside a file that is rewritten there, whose process no
// longer runs. Only folders of this user are entered, and only as they are, never through a symbolic
// link (the data folder, the catalog root and the folder of activities.json excepted, which are
// reached as the environment names them); a package reached through a link is passed over. The number
// of files removed.
std::size_t remove_interrupted_writes(const RewrittenFolders& at);

}  // namespace pexa::daemon
