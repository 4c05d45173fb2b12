// A scratch folder for tests and benchmarks: made fresh under the system's temporary folder and removed with
// everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace pexa::testing {

// Writes exactly `bytes` to `p`, creating the folders on the way.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class TempDir {
 public:
  // `prefix` names the folder so a leftover one shows which test made it.
  explicit TempDir(std::string_view prefix = "pexa-test") {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    // The real path, so tests comparing resolved paths see the same folder.
    path_ = fs::canonical(tmpl, ec);
    if (ec) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::filesystem::path& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

  // Writes `text` to `rel`, creating the folders on the way.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view text) const {
    write_file(path_ / rel, text);
    return path_ / rel;
  }
  std::filesystem::path mkdir(const std::filesystem::path& rel) const {
    std::filesystem::create_directories(path_ / rel);
    return path_ / rel;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace pexa::testing
