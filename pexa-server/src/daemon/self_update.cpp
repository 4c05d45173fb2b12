#include "daemon/self_update.hpp"

#include <elf.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "account/http_fetch.hpp"
#include "common/files.hpp"
#include "common/names.hpp"
#include "common/pause_point.hpp"
#include "common/record.hpp"
#include "crypto/crypto.hpp"
#include "pexa/build_config.hpp"
#include "process/process.hpp"

// The running build's own marker, read from downloaded builds by read_executable_info.
PEXA_DEFINE_VERSION_MARKER(PEXA_DAEMON_VERSION);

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
    // An announced length over the bound is refused before a byte of the body is read.
    if (head.content_length) {
      Status s = buffer.expect(*head.content_length);
      if (!s) too_large = true;
      return s;
    }
    return {};
  }
  Status write(std::string_view bytes) override {
    Status s = buffer.append(bytes);
    if (!s) too_large = true;
    return s;
  }

  LimitedBuffer buffer{update_size_limit()};
  std::optional<std::string> refused;
  bool too_large = false;
};

Status sys_error(int errnum) { return err(files::os_error(errnum)); }

// {name}.new written whole with mode 0755 and flushed to the disk before anything else changes.
Status write_new_executable(const fs::path& path, std::string_view bytes) {
  ::unlink(path.c_str());  // a leftover of an earlier apply (a link is removed, never followed)
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return sys_error(errno);
  const std::size_t half = bytes.size() / 2;
  Status s = files::write_all(fd, bytes.substr(0, half));
  if (s) seams::pause_point("self-update:writing");
  if (s) s = files::write_all(fd, bytes.substr(half));
  if (s && ::fchmod(fd, 0755) != 0) s = sys_error(errno);
  if (s && ::fsync(fd) != 0) s = sys_error(errno);
  ::close(fd);
  return s;
}

// {name}.previous: the running file under a second name (a hard link; a copy where the file system
// has none). An older generation there goes first.
Status keep_previous(const fs::path& exe, const fs::path& previous) {
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return sys_error(errno);
  seams::pause_point("self-update:unlinked");
  if (::link(exe.c_str(), previous.c_str()) == 0) return {};
  std::error_code ec;
  fs::copy_file(exe, previous, fs::copy_options::overwrite_existing, ec);
  if (ec) return sys_error(ec.value());
  return {};
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The new executable replaces the running one by a single rename, after it is complete on the disk
// and the running one has a second name; a working executable stands at the path at every instant,
// whenever the process is killed. A failure removes {name}.new and leaves the executable as it was.
Status swap_executable(const fs::path& exe, const fs::path& previous, const fs::path& fresh,
                       std::string_view bytes) {
  Status s = write_new_executable(fresh, bytes);
  if (s) seams::pause_point("self-update:written");
  if (s) s = keep_previous(exe, previous);
  if (s) seams::pause_point("self-update:linked");
  if (s && ::rename(fresh.c_str(), exe.c_str()) != 0) s = sys_error(errno);
  if (!s) {
    ::unlink(fresh.c_str());
    return s;
  }
  sync_folder(exe.parent_path());
  seams::pause_point("self-update:renamed");
  return {};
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
    return err(ApiError("download failed: " +
                        (got.transport_error ? got.transport_error->message() : entry->url + ": no answer")));
  // A transfer cut short leaves a partial file, which the digest refuses.
  std::string& bytes = sink.buffer.bytes();
  if (!verify_sha256(bytes, entry->sha256)) return err(ApiError("SHA256 verification failed"));
  if (!verify_signature(update_verification_key(), bytes, entry->sig))
    return err(ApiError("signature verification failed"));
  // The signature covers the bytes only, not the manifest's version or platform: what the executable
  // says of itself must agree (and so be newer, as the manifest's version is), so that an older signed
  // build or one for another machine is refused.
  auto info = read_executable_info(bytes);
  if (!info) return err(ApiError("update refused: " + info.error()));
  if (info->version != manifest->version)
    return err(ApiError("update refused: the executable is version " + info->version +
                        ", the manifest names " + manifest->version));
  seams::pause_point("self-update:verified");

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

std::uint64_t update_size_limit() {
  if (build::kDevOverrides)
    if (const char* v = std::getenv("PEXA_TEST_UPDATE_MAX_BYTES"); v != nullptr) {
      std::uint64_t n = 0;
      const char* end = v + std::strlen(v);
      if (auto [p, ec] = std::from_chars(v, end, n); ec == std::errc() && p == end && p != v) return n;
    }
  return kMaxUpdateBytes;
}

Status LimitedBuffer::expect(std::uint64_t announced) {
  if (announced > limit_) return err("file too large");
  bytes_.reserve(static_cast<std::size_t>(announced));
  return {};
}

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

namespace {

// This machine's ELF machine number, and names for those an update may wrongly offer.
#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = EM_AARCH64;
#else
constexpr std::uint16_t kThisMachine = EM_NONE;
#endif

std::string machine_name(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_AARCH64: return "aarch64";
    case EM_386: return "i386";
    case EM_ARM: return "arm";
    case EM_RISCV: return "riscv";
    default: return "machine " + std::to_string(machine);
  }
}

template <class T>
bool read_at(std::string_view bytes, std::uint64_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// The bytes of the section named `name`, when the section headers can be read and hold it.
std::optional<std::pair<std::uint64_t, std::string_view>> section_bytes(std::string_view bytes,
                                                                        const Elf64_Ehdr& eh,
                                                                        std::string_view name) {
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr)) return std::nullopt;
  auto header = [&](std::uint64_t i, Elf64_Shdr& out) {
    return read_at(bytes, eh.e_shoff + i * sizeof(Elf64_Shdr), out);
  };
  Elf64_Shdr first{};
  if (!header(0, first)) return std::nullopt;
  // Past 0xff00 sections the count and the names' index live in the first header.
  const std::uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  const std::uint64_t names_index = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
  if (count == 0 || count > (bytes.size() - std::min<std::uint64_t>(eh.e_shoff, bytes.size())) / sizeof(Elf64_Shdr))
    return std::nullopt;
  Elf64_Shdr names{};
  if (names_index >= count || !header(names_index, names)) return std::nullopt;
  if (names.sh_offset > bytes.size() || names.sh_size > bytes.size() - names.sh_offset) return std::nullopt;
  const std::string_view table = bytes.substr(names.sh_offset, names.sh_size);
  for (std::uint64_t i = 1; i < count; ++i) {
    Elf64_Shdr sh{};
    if (!header(i, sh) || sh.sh_name >= table.size()) continue;
    std::string_view candidate = table.substr(sh.sh_name);
    candidate = candidate.substr(0, candidate.find('\0'));
    if (candidate != name || sh.sh_type == SHT_NOBITS) continue;
    if (sh.sh_offset > bytes.size() || sh.sh_size > bytes.size() - sh.sh_offset) return std::nullopt;
    return std::pair{sh.sh_offset, bytes.substr(sh.sh_offset, sh.sh_size)};
  }
  return std::nullopt;
}

}  // namespace

Result<ExecutableInfo> read_executable_info(std::string_view bytes) {
  Elf64_Ehdr eh{};
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return err("not an ELF executable");
  const auto ident = reinterpret_cast<const unsigned char*>(bytes.data());
  if (ident[EI_CLASS] != ELFCLASS64) return err("not an executable for this machine: a 32-bit build");
  if (ident[EI_DATA] != ELFDATA2LSB) return err("not an executable for this machine: a big-endian build");
  if (!read_at(bytes, 0, eh)) return err("not an ELF executable");
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return err("not an ELF executable");
  if (eh.e_machine != kThisMachine)
    return err("not an executable for this machine: built for " + machine_name(eh.e_machine) + ", this is " +
               machine_name(kThisMachine));
  auto section = section_bytes(bytes, eh, PEXA_VERSION_MARKER_SECTION);
  constexpr std::string_view kMagic{PEXA_VERSION_MARKER_MAGIC "\0", sizeof(PEXA_VERSION_MARKER_MAGIC)};
  if (!section || !section->second.starts_with(kMagic)) return err("the executable carries no version marker");
  std::string_view version = section->second.substr(kMagic.size());
  version = version.substr(0, version.find('\0'));
  const bool printable = std::all_of(version.begin(), version.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (version.empty() || !printable) return err("the executable carries no version marker");
  return ExecutableInfo{std::string(version), static_cast<std::size_t>(section->first)};
}

void clean_interrupted_update() {
  auto exe = running_executable();
  if (!exe || !exe->has_filename()) return;
  const fs::path fresh = exe->parent_path() / (files::display(exe->filename()) + ".new");
  struct stat st {};
  if (::lstat(fresh.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(fresh.c_str()) == 0)
    spdlog::warn("self-update: removed {} left by an update that did not finish", files::display(fresh));
}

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
