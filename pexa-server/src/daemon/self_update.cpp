#include "daemon/self_update.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "account/http_fetch.hpp"
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/record.hpp"
#include "crypto/crypto.hpp"
#include "pexa/build_config.hpp"
#include "process/process.hpp"

namespace pexa::daemon {

using json::Fields;
using json::Reader;

// Record readers of the manifest (found by argument-dependent lookup from the generic readers).
bool read_value(Reader& r, const std::string& path, PlatformEntry& out) {
  Fields f(r, path, "struct PlatformEntry");
  f.required("url", out.url);
  f.required("sha256", out.sha256);
  f.required("sig", out.sig);
  return f.finish();
}

bool read_value(Reader& r, const std::string& path, std::map<std::string, PlatformEntry>& out) {
  const json::Json* v = r.at_path(path);
  if (!v->is_object()) {
    json::fail_type(r, path, "a map");
    return false;
  }
  bool ok = true;
  for (const auto& [key, value] : v->items()) {
    PlatformEntry entry;
    ok = read_value(r, json::child_path(path, std::string_view(key)), entry) && ok;
    out[key] = std::move(entry);
  }
  return ok;
}

bool read_value(Reader& r, const std::string& path, UpdateManifest& out) {
  Fields f(r, path, "struct UpdateManifest");
  f.required("version", out.version);
  f.optional("notes", out.notes);
  f.required("platforms", out.platforms);
  return f.finish();
}

bool read_value(Reader& r, const std::string& path, Manifest& out) {
  Fields f(r, path, "struct Manifest");
  f.required("version", out.version);
  f.optional("notes", out.notes);
  f.optional("url", out.url);
  return f.finish();
}

namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(5);
constexpr auto kDownloadTimeout = std::chrono::seconds(30);

// Steps that rename the executable run one apply at a time.
std::mutex g_swap_mutex;

std::mutex g_exe_mutex;
std::optional<fs::path> g_recorded_exe;

std::uint64_t version_piece(std::string_view piece) {
  piece = names::trim(piece);
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return n;
}

std::vector<std::uint64_t> version_pieces(std::string_view v) {
  std::vector<std::uint64_t> out;
  while (true) {
    std::size_t dot = v.find('.');
    out.push_back(version_piece(v.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::move(fallback);
}

// Collects the executable's bytes; an error status or too many bytes stop the transfer.
class DownloadSink : public account::BodySink {
 public:
  Status begin(const account::FetchHead& head) override {
    if (head.status >= 400) {
      refused = account::status_error(head);
      return err(*refused);
    }
    return {};
  }
  Status write(std::string_view bytes) override {
    Status s = buffer.append(bytes);
    if (!s) too_large = true;
    return s;
  }

  LimitedBuffer buffer;
  std::optional<std::string> refused;
  bool too_large = false;
};

Status sys_error(int errnum) { return err(files::os_error(errnum)); }

Status write_new_executable(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return sys_error(errno);
  Status s = files::write_all(fd, bytes);
  if (s && ::fsync(fd) != 0) s = sys_error(errno);
  ::close(fd);
  return s;
}

// Steps 9 to 13: the old executable goes to {name}.previous and the new one takes its place. When a
// step after the first rename fails, the old executable is put back, so one always stays in place.
Status swap_executable(const fs::path& exe, const fs::path& previous, const fs::path& fresh,
                       std::string_view bytes) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(previous, ec))) {
    fs::remove(previous, ec);
    if (ec) return sys_error(ec.value());
  }
  if (::rename(exe.c_str(), previous.c_str()) != 0) return sys_error(errno);

  Status s = write_new_executable(fresh, bytes);
  if (s && ::rename(fresh.c_str(), exe.c_str()) != 0) s = sys_error(errno);
  if (s && ::chmod(exe.c_str(), 0755) != 0) s = sys_error(errno);
  if (!s) {
    ::unlink(fresh.c_str());
    if (::rename(previous.c_str(), exe.c_str()) != 0)
      spdlog::error("self-update: could not put {} back: {}", files::display(exe), files::os_error(errno));
  }
  return s;
}

// Starts the restart command in a session of its own with its standard streams on /dev/null, and
// leaves it running.
bool start_detached(const std::vector<std::string>& command) {
  process::Options o;
  o.program = command.front();
  o.args.assign(command.begin() + 1, command.end());
  o.new_session = true;
  auto child = process::spawn(o);
  if (!child) return false;
  child->release();
  return true;
}

Result<bool, ApiError> apply() {
  // 1, 2: the manifest.
  account::FetchRequest manifest_req("GET", update_manifest_url(), kManifestTimeout);
  auto text = account::fetch_success_text(manifest_req);
  if (!text) return err(ApiError("network error: " + text.error()));
  auto manifest = parse_update_manifest(*text);
  if (!manifest) return err(ApiError("failed to parse manifest: " + manifest.error()));
  // A replayed manifest of an older build (signed, but with faults since mended) is never installed.
  if (compare_update_versions(manifest->version, kUpdateCurrentVersion) != std::strong_ordering::greater)
    return err(ApiError(409, "update " + manifest->version + " is not newer than the running version " +
                                 std::string(kUpdateCurrentVersion)));

  // 3 to 7: this platform's executable, proven before any file is touched.
  auto entry = select_platform(*manifest);
  if (!entry) return err(ApiError(404, "platform not found in manifest"));
  DownloadSink sink;
  account::FetchOutcome got =
      account::fetch(account::FetchRequest("GET", entry->url, kDownloadTimeout), sink);
  if (sink.too_large) return err(ApiError("file too large"));
  if (sink.refused) return err(ApiError("download failed: " + *sink.refused));
  if (!got.began)
    return err(ApiError("download failed: " + got.transport_error.value_or(entry->url + ": no answer")));
  // A transfer cut short leaves a partial file, which the digest refuses.
  std::string& bytes = sink.buffer.bytes();
  if (!verify_sha256(bytes, entry->sha256)) return err(ApiError("SHA256 verification failed"));
  if (!verify_signature(update_verification_key(), bytes, entry->sig))
    return err(ApiError("signature verification failed"));

  // 8 to 13: the swap.
  std::lock_guard<std::mutex> lock(g_swap_mutex);
  auto exe = running_executable();
  if (!exe) return err(ApiError(exe.error()));
  if (!exe->has_parent_path()) return err(ApiError("no parent dir"));
  if (!exe->has_filename()) return err(ApiError("no exe name"));
  fs::path dir = exe->parent_path();
  std::string name = files::display(exe->filename());
  if (Status s = swap_executable(*exe, dir / (name + ".previous"), dir / (name + ".new"), bytes); !s)
    return err(ApiError(s.error()));

  // 14: the daemon ends half a second later; its next start runs the new build.
  auto now = running_executable();
  if (!now || *now != *exe) return false;
  if (!start_detached(kickstart_command())) spdlog::warn("self-update: the restart command did not start");
  return true;
}

}  // namespace

Status LimitedBuffer::append(std::string_view bytes) {
  if (bytes_.size() + bytes.size() > limit_) return err("file too large");
  bytes_.append(bytes);
  return {};
}

Result<UpdateManifest> parse_update_manifest(std::string_view text) {
  return json::read_record<UpdateManifest>(text);
}
Result<Manifest> parse_manifest(std::string_view text) { return json::read_record<Manifest>(text); }

std::string platform_key() {
#if defined(__APPLE__)
  const char* os = "macos";
#elif defined(__linux__)
  const char* os = "linux";
#else
  const char* os = "unknown";
#endif
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return std::string(os) + "-" + arch;
}

std::strong_ordering compare_update_versions(std::string_view a, std::string_view b) {
  auto x = version_pieces(a), y = version_pieces(b);
  // Lexicographic over the pieces: the first difference decides, else the longer list is larger.
  return x <=> y;
}

bool verify_sha256(std::string_view bytes, std::string_view expected_hex) {
  return crypto::sha256_hex(bytes) == expected_hex;
}

std::optional<PlatformEntry> select_platform(const UpdateManifest& manifest) {
  auto it = manifest.platforms.find(platform_key());
  if (it == manifest.platforms.end()) return std::nullopt;
  return it->second;
}

bool verify_signature(std::string_view key_hex, std::string_view bytes, std::string_view sig_b64) {
  auto key = crypto::hex_decode(key_hex);
  if (!key || key->size() != 32 || !crypto::ed25519_public_key_valid(*key)) return false;
  auto sig = crypto::base64_decode(sig_b64, crypto::Alphabet::Standard, crypto::Padding::Required);
  if (!sig || sig->size() != 64) return false;
  return crypto::ed25519_verify(*key, bytes, *sig);
}

std::vector<std::string> kickstart_command() {
  return {"/bin/sh", "-c", "sleep 0.5; /bin/kill -9 " + std::to_string(::getpid())};
}

std::string update_manifest_url() {
  return env_or("PEXA_UPDATE_URL", std::string(build::kUpdateOrigin) + std::string(kUpdateManifestPath));
}

std::string update_verification_key() { return env_or("PEXA_UPDATE_PUBKEY", build::kUpdatePubkeyHex); }

void record_executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  std::lock_guard<std::mutex> lock(g_exe_mutex);
  if (!ec) g_recorded_exe = p;
}

Result<fs::path> running_executable() {
  {
    std::lock_guard<std::mutex> lock(g_exe_mutex);
    if (g_recorded_exe) return *g_recorded_exe;
  }
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(files::os_error(ec.value()));
  return p;
}

json::Json update_check() {
  json::Json answer = {
      {"current", kUpdateCurrentVersion}, {"error", nullptr}, {"latest", nullptr}, {"reachable", false},
      {"update_available", false},        {"url", nullptr}};
  try {
    auto text =
        account::fetch_success_text(account::FetchRequest("GET", update_manifest_url(), kManifestTimeout));
    if (!text) {
      answer["error"] = text.error();
      return answer;
    }
    auto manifest = parse_manifest(*text);
    if (!manifest) {
      answer["error"] = "Failed to parse manifest: " + manifest.error();
      return answer;
    }
    answer["latest"] = manifest->version;
    answer["reachable"] = true;
    answer["update_available"] =
        compare_update_versions(manifest->version, kUpdateCurrentVersion) == std::strong_ordering::greater;
    answer["url"] = manifest->url ? json::Json(*manifest->url) : json::Json(nullptr);
  } catch (const std::exception& e) {
    answer["error"] = std::string("Failed to spawn blocking task: ") + e.what();
  }
  return answer;
}

http::Response update_apply() {
  try {
    auto outcome = apply();
    if (!outcome) return outcome.error().response();
    json::OrderedJson answer;
    answer["restarted"] = *outcome;
    answer["status"] = "replaced";
    return http::json(http::Status::ok, answer);
  } catch (const std::exception& e) {
    return ApiError(std::string("spawn blocking task failed: ") + e.what()).response();
  }
}

}  // namespace pexa::daemon
