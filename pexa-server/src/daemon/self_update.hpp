// The daemon's self-update: the update manifest on the maker's web host, the check for a newer build
// and the apply that downloads this platform's executable, proves it by SHA-256 digest and Ed25519
// signature, and swaps it in beside the running program.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "daemon/ui_state.hpp"
#include "daemon/version_marker.hpp"
#include "http/message.hpp"

namespace pexa::daemon {

namespace fs = std::filesystem;

// The running build's version as the update manifest states versions.
inline constexpr std::string_view kUpdateCurrentVersion = PEXA_DAEMON_VERSION;
inline constexpr std::uint64_t kMaxUpdateBytes = 209'715'200;
// Development builds take a smaller bound from PEXA_TEST_UPDATE_MAX_BYTES, so tests of the bound move
// kilobytes.
std::uint64_t update_size_limit();
inline constexpr std::string_view kUpdateManifestPath = "/download/pexa/manifest.json";

struct PlatformEntry {
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string sig;     // standard Base64 of the 64-byte signature over the executable's bytes
};

// The manifest as the apply reads it.
struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, PlatformEntry> platforms;
};

// The manifest as the check reads it.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> url;
};

Result<UpdateManifest> parse_update_manifest(std::string_view text);
Result<Manifest> parse_manifest(std::string_view text);

// "{os}-{arch}" of this build, e.g. "linux-x86_64".
std::string platform_key();

// Pieces split at every "."; each trimmed and read as an unsigned 64-bit number with an optional
// leading "+", 0 when it is not one; compared element by element, a proper prefix being smaller.
std::strong_ordering compare_update_versions(std::string_view a, std::string_view b);

bool verify_sha256(std::string_view bytes, std::string_view expected_hex);
std::optional<PlatformEntry> select_platform(const UpdateManifest& manifest);
// The key as hexadecimal text (either case, 32 bytes, a curve point), the signature as standard
// Base64 with padding (64 bytes); false for every other outcome.
bool verify_signature(std::string_view key_hex, std::string_view bytes, std::string_view sig_b64);

// "/bin/sh" "-c" "sleep 0.5; /bin/kill -9 {pid}" with this process's id; not started.
std::vector<std::string> kickstart_command();

// The manifest address: PEXA_UPDATE_URL when set (even empty), else the build's update origin with
// the manifest path.
std::string update_manifest_url();
// PEXA_UPDATE_PUBKEY when set (even empty), else the built-in key.
std::string update_verification_key();

// What the bytes of an executable say about it: an ELF executable of this machine's architecture
// (the error says what else it is) whose version marker names `version`; `marker_offset` is where the
// marker's bytes begin in the file.
struct ExecutableInfo {
  std::string version;
  std::size_t marker_offset = 0;
};
Result<ExecutableInfo> read_executable_info(std::string_view bytes);

// Records the running executable's path; called once at start, before anything can rename it.
void record_executable_path();
// At start: removes a "{name}.new" that an apply killed while writing it left beside the executable.
void clean_interrupted_update();
// The path recorded at start (or, when none was, what the system names now).
Result<fs::path> running_executable();

// GET /api/ui/update/check: always 200.
json::Json update_check();

// POST /api/ui/update/apply: {"restarted", "status"} on success, else the failure's status and text.
http::Response update_apply();

// Downloads are collected up to `limit` bytes; one byte more fails with "file too large".
class LimitedBuffer {
 public:
  explicit LimitedBuffer(std::uint64_t limit = kMaxUpdateBytes) : limit_(limit) {}
  // The length the answer announces: refused at once when it is over the limit, else room is made.
  Status expect(std::uint64_t announced);
  Status append(std::string_view bytes);
  std::string& bytes() { return bytes_; }

 private:
  std::uint64_t limit_;
  std::string bytes_;
};

}  // namespace pexa::daemon
