#include "daemon/self_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <elf.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../../http/tests/live_server.hpp"
#include "../../http/tests/raw_client.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "crypto/crypto.hpp"
#include "daemon_process.hpp"

namespace pexa::daemon {
namespace {

using pexa::testing::DaemonProcess;
using pexa::testing::LiveServer;
using pexa::testing::request;
using pexa::testing::Sandbox;
using pexa::testing::slurp;
using pexa::testing::write_file;
namespace fs = std::filesystem;

// A piece that is not a plain number counts as 0, so "0.2.x" equals "0.2.0" and is below "0.2.12".
// When the shared pieces are equal the longer text wins, which puts "1.2.0" above "1.2". Pieces
// compare as numbers and not as text, hence "0.10" is above "0.9".
TEST(UpdateVersions, NumericPiecesWithPrefixesLonger) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  } cases[] = {
      {"0.3", "0.2.12", std::strong_ordering::greater},
      {"0.2.12.0", "0.2.12", std::strong_ordering::greater},
      {"0.2.x", "0.2.0", std::strong_ordering::equal},
      {"0.2.x", "0.2.12", std::strong_ordering::less},
      {"+0.2.12", "0.2.12", std::strong_ordering::equal},
      {" 0 . 2 . 12 ", "0.2.12", std::strong_ordering::equal},
      {"1.2.0", "1.2", std::strong_ordering::greater},
      {"1.2.", "1.2", std::strong_ordering::greater},         // the empty third piece counts, as 0
      {"0.2.13-beta", "0.2.12", std::strong_ordering::less},  // "13-beta" reads as 0
      {"0.2.99999999999999999999", "0.2.1", std::strong_ordering::less},  // overflow reads as 0
      {"0.10", "0.9", std::strong_ordering::greater},
      {"", "0", std::strong_ordering::equal},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_update_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// The two proofs differ in how strict they are about letter case: the digest must match in lower
// case, while the public key may be written in either. The signature text has to be standard
// base64 with its padding.
TEST(UpdateProofs, DigestAndSignatureForms) {
  const std::string bytes = "new executable";
  std::string digest = crypto::sha256_hex(bytes);
  EXPECT_TRUE(verify_sha256(bytes, digest));
  std::string upper = digest;
  // The cast to unsigned char matters wherever char is signed, because toupper is undefined for
  // negative values other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify_sha256(bytes, upper));
  EXPECT_FALSE(verify_sha256(bytes + "x", digest));

  auto key = crypto::SigningKey::generate();
  std::string key_hex = crypto::hex(key.public_key());
  std::string sig = key.sign(bytes);
  std::string b64 = crypto::base64_encode(sig);
  // A 64-byte signature encodes to 88 characters ending in "==", so the form without padding has
  // 86 and must be refused although it carries the same bytes.
  std::string unpadded = crypto::base64_encode(sig, crypto::Alphabet::Standard, crypto::Padding::None);
  std::string url_safe = crypto::base64_encode(sig, crypto::Alphabet::UrlSafe);
  std::string key_upper = key_hex;
  for (char& c : key_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A 64-byte signature made by the same key over other bytes, and one by another key.
  std::string other_bytes = crypto::base64_encode(key.sign("other"));
  // Has the right length and covers the right bytes, so nothing but the check against the public
  // key can refuse it.
  std::string other_key = crypto::base64_encode(crypto::SigningKey::generate().sign(bytes));
  // The URL-safe form differs from the standard one only when the signature has "+" or "/".
  ASSERT_TRUE(b64.find_first_of("+/") != std::string::npos || url_safe == b64);

  // The key is 64 hex digits for 32 bytes. The bad keys are cut or extended around that: 65 digits
  // leave half a byte, 62 give 31 bytes and 66 give 33. When the signature happens to have neither
  // "+" nor "/", the URL-safe case puts a "-" in front itself, so it holds a foreign character on
  // each run although the key is random.
  struct Case {
    std::string key, sig;
    bool ok;
    const char* what;
  } cases[] = {
      {key_hex, b64, true, "valid"},
      {key_upper, b64, true, "key in upper case"},
      {key_hex + "0", b64, false, "odd key length"},
      {key_hex.substr(0, 62) + "zz", b64, false, "non-hex key"},
      {key_hex.substr(0, 62), b64, false, "31-byte key"},
      {key_hex + "00", b64, false, "33-byte key"},
      {"", b64, false, "empty key"},
      {key_hex, unpadded, false, "padding missing"},
      {key_hex, url_safe == b64 ? std::string("-") + b64.substr(1) : url_safe, false, "URL-safe characters"},
      {key_hex, crypto::base64_encode(sig.substr(0, 63)), false, "63-byte signature"},
      {key_hex, other_bytes, false, "signature over other bytes"},
      {key_hex, other_key, false, "signature by another key"},
      {key_hex, "", false, "empty signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_signature(c.key, bytes, c.sig), c.ok) << c.what;
}

TEST(UpdateManifests, RecordsPlatformAndRestartCommand) {
  // The other expectations about platforms depend on this value: the manifests below name the same
  // key, so the test holds for this one platform.
  EXPECT_EQ(platform_key(), "linux-x86_64");

  // The unknown field "extra" must not make the manifest unreadable, so fields can be added
  // without shutting out daemons that do not know them.
  auto m = parse_update_manifest(R"({"version":"0.3.0","extra":1,"platforms":{
      "linux-x86_64":{"url":"https://x/a","sha256":"ab","sig":"cd"},
      "macos-aarch64":{"url":"https://x/b","sha256":"ef","sig":"gh"}}})");
  ASSERT_TRUE(m) << m.error();
  auto entry = select_platform(*m);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->url, "https://x/a");
  // With its own entry gone the manifest still offers macos-aarch64. Selection must then find
  // nothing, not fall back to a build for another platform.
  m->platforms.erase("linux-x86_64");
  EXPECT_FALSE(select_platform(*m));

  // The column is where the parser stood when it noticed the fault. A missing field shows up at
  // the closing brace of its object: {"version":"1"} is 15 characters long, hence column 15. A
  // value of the wrong type is reported at the value, as with the 7 in column 33.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"version":"1"})", "missing field `platforms` at line 1 column 15"},
      {R"({"platforms":{}})", "missing field `version` at line 1 column 16"},
      {R"([1])", "invalid type: sequence, expected struct UpdateManifest at line 1 column 1"},
      {R"({"version":"1","platforms":{"p":{"url":"u","sha256":"s"}}})",
       "missing field `sig` at line 1 column 56"},
      {R"({"version":"1","platforms":{"p":7}})",
       "invalid type: integer `7`, expected struct PlatformEntry at line 1 column 33"},
  };
  for (const auto& c : cases) {
    auto r = parse_update_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The reader for the version check asks for less than the one for applying: a manifest with no
  // "platforms" and no "url" passes, and the absent address stays empty. The version is still
  // required to be a string.
  auto check = parse_manifest(R"({"version":"0.3","notes":"n"})");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->url);
  auto bad = parse_manifest(R"({"version":3})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `3`, expected a string at line 1 column 12");
  EXPECT_EQ(parse_manifest("[]").error(),
            "invalid type: sequence, expected struct Manifest at line 1 column 1");

  // The command is only compared, not run, as the process id in it is this test's own. The sleep
  // gives the daemon time to send its answer before the kill reaches it.
  auto cmd = kickstart_command();
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_EQ(cmd[0], "/bin/sh");
  EXPECT_EQ(cmd[1], "-c");
  EXPECT_EQ(cmd[2], "sleep 0.5; /bin/kill -9 " + std::to_string(::getpid()));
}

// The limit is held at two points: expect() judges an announced length and append() counts the
// bytes that really come. With a limit of 10, two chunks of 5 fit and a single further byte is
// refused.
TEST(UpdateDownloads, TheLimitItselfIsAcceptedAndOneByteMoreRefused) {
  LimitedBuffer buffer(10);
  ASSERT_TRUE(buffer.expect(10));
  ASSERT_TRUE(buffer.append("12345"));
  ASSERT_TRUE(buffer.append("67890"));
  auto over = buffer.append("x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "file too large");
  // The refused chunk leaves no trace: what was accepted before it is still there, unchanged.
  EXPECT_EQ(buffer.bytes(), "1234567890");
  // An announced length over the limit is refused before anything is read.
  LimitedBuffer announced(10);
  auto refused = announced.expect(11);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "file too large");
}

// Reads the file afresh at each call, so a caller may alter its copy without affecting the next
// one.
std::string stub_bytes() { return slurp(PEXA_UPDATE_STUB); }

// The stand-in build with its marker naming `version` and, when given, its machine number replaced.
std::string build_of(const std::string& version, std::uint16_t machine = 0) {
  std::string bytes = stub_bytes();
  // Finding the place through the daemon's own reader ties the edit to where the marker really
  // lies. EXPECT is used since ASSERT cannot stand in a function that returns a value; the early
  // return then keeps a missing marker from being used as an offset.
  auto info = read_executable_info(bytes);
  EXPECT_TRUE(info) << info.error();
  if (!info) return bytes;
  const std::size_t at = info->marker_offset + sizeof(PEXA_VERSION_MARKER_MAGIC);
  // Strictly less, so that at least one zero byte remains after the version to end it.
  EXPECT_LT(version.size(), PEXA_VERSION_MARKER_SIZE - sizeof(PEXA_VERSION_MARKER_MAGIC));
  // The whole field is rewritten, with zeros after the version. Writing "0.3.1" over a longer text
  // would otherwise leave that text's tail behind it. As the size stays the same, nothing after
  // the marker moves and the offsets in the ELF headers remain right.
  std::string field(PEXA_VERSION_MARKER_SIZE - sizeof(PEXA_VERSION_MARKER_MAGIC), '\0');
  field.replace(0, version.size(), version);
  bytes.replace(at, field.size(), field);
  // Zero stands for leaving the machine alone. The number is copied in this machine's byte order,
  // which is the file's as well on x86-64, and memcpy avoids reading the bytes through a pointer
  // of another type.
  if (machine != 0) std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_machine), &machine, sizeof machine);
  return bytes;
}

TEST(UpdateExecutables, WhatTheBytesSayOfThemselves) {
  // Every build carries its version: the daemon itself and the stand-in.
  auto mapped = files::MappedFile::open(DaemonProcess::default_exe(), std::size_t{1} << 30);
  ASSERT_TRUE(mapped) << mapped.error();
  auto daemon = read_executable_info(mapped->view());
  ASSERT_TRUE(daemon) << daemon.error();
  // Ties the marker in the built daemon to the constant that its version comparisons use; if they
  // drifted apart, a correct build could be refused for not matching its manifest.
  EXPECT_EQ(daemon->version, kUpdateCurrentVersion);
  auto patched = read_executable_info(build_of("0.3.1"));
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->version, "0.3.1");

  std::string truncated = stub_bytes();
  // The ELF header at the front survives the cut, so the file still passes as an executable for
  // this machine and fails at the search for the marker.
  truncated.resize(truncated.size() / 2);  // the section headers are at the end
  std::string class32 = stub_bytes();
  // One byte of the identification at the start of the file is changed, and the machine number
  // still says x86-64. The refusal must therefore come from the class itself, and likewise from
  // the byte order in the next copy.
  class32[EI_CLASS] = ELFCLASS32;
  std::string big_endian = stub_bytes();
  big_endian[EI_DATA] = ELFDATA2MSB;
  std::string relocatable = stub_bytes();
  const std::uint16_t rel = ET_REL;
  std::memcpy(relocatable.data() + offsetof(Elf64_Ehdr, e_type), &rel, sizeof rel);
  // The rows for other machines carry a good marker, so their refusal is due to the machine alone.
  // An empty version and one with a line feed are treated as if there were no marker, which keeps
  // such a text from being passed on as a version.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a script", "#!/bin/sh\necho hi\n", "not an ELF executable"},
      {"empty", "", "not an ELF executable"},
      {"aarch64", build_of("0.3.1", EM_AARCH64),
       "not an executable for this machine: built for aarch64, this is x86_64"},
      {"i386", build_of("0.3.1", EM_386), "not an executable for this machine: built for i386, this is x86_64"},
      {"32-bit", class32, "not an executable for this machine: a 32-bit build"},
      {"big-endian", big_endian, "not an executable for this machine: a big-endian build"},
      {"an object file", relocatable, "not an ELF executable"},
      {"another program", slurp("/bin/true"), "the executable carries no version marker"},
      {"cut short", truncated, "the executable carries no version marker"},
      {"an empty version", build_of(""), "the executable carries no version marker"},
      {"a version with a line feed", build_of("0.3\n1"), "the executable carries no version marker"},
  };
  for (const auto& c : cases) {
    auto got = read_executable_info(c.bytes);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

// PEXA_UPDATE_URL set to an empty text is the address itself, not a fall-back to the built-in host.
TEST(UpdateAddress, AnEmptySettingIsUsedAsTheAddress) {
  const char* old = std::getenv("PEXA_UPDATE_URL");
  // The value is copied before the variable is changed, because setenv may invalidate the pointer
  // that getenv gave.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("PEXA_UPDATE_URL", "", 1);
  EXPECT_EQ(update_manifest_url(), "");
  // The check does not throw on a bad address: the failure goes into "error" while "latest" stays
  // null. The apply below must report the same text behind "network error: ".
  json::Json check = update_check();
  EXPECT_EQ(check["reachable"], false);
  EXPECT_EQ(check["update_available"], false);
  EXPECT_EQ(check["latest"], nullptr);
  ASSERT_TRUE(check["error"].is_string());
  EXPECT_FALSE(check["error"].get<std::string>().empty());
  auto applied = update_apply();  // fails at the manifest request, before any file is touched
  EXPECT_EQ(applied.result_int(), 500u);
  EXPECT_EQ(applied.body(), "network error: " + check["error"].get<std::string>());
  if (saved)
    ::setenv("PEXA_UPDATE_URL", saved->c_str(), 1);
  else
    ::unsetenv("PEXA_UPDATE_URL");
  std::string built_in = update_manifest_url();
  // Longer than the path and ending in it means that something, the host part, stands before the
  // path.
  EXPECT_GT(built_in.size(), kUpdateManifestPath.size());
  EXPECT_TRUE(built_in.ends_with(kUpdateManifestPath)) << built_in;
}

// The maker's update host, played on 127.0.0.1: the manifest, the files it names, and faults.
class FakeUpdateHost {
 public:
  // The state is made before the server because the routes take a copy of its pointer. That order
  // comes from the order in which the members are declared, not from this list.
  FakeUpdateHost() : state_(std::make_shared<State>()), server_(routes(state_)) {}

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  void manifest(std::string text, int status = 200) {
    // The test thread sets the manifest while the server's threads may be reading it, hence the
    // lock here and in the handlers.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->manifest = std::move(text);
    state_->status = status;
  }
  void file(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->files[name] = std::move(bytes);
  }

 private:
  // Held through a shared pointer that the route handlers copy, so it lives as long as any handler
  // that can still run.
  struct State {
    std::mutex mu;
    int status = 200;
    std::string manifest;
    std::map<std::string, std::string> files;
  };
  static http::Router routes(std::shared_ptr<State> st) {
    http::Router r;
    r.route("GET", "/download/pexa/manifest.json", [st](http::Request&) {
      std::lock_guard<std::mutex> lock(st->mu);
      // For a status other than 200 the stored manifest text is not sent, so a test that wants a
      // refusal may leave it empty.
      if (st->status != 200) return http::text(static_cast<http::Status>(st->status), "refused");
      return http::text(http::Status::ok, st->manifest);
    });
    r.route("GET", "/files/{name}", [st](http::Request& req) {
      std::lock_guard<std::mutex> lock(st->mu);
      auto it = st->files.find(req.param("name"));
      // A name that was not put in with file() gives 404, which the "download refused" case relies
      // on.
      if (it == st->files.end()) return http::text(http::Status::not_found, "no such file");
      http::Response res{http::Status::ok, 11};
      res.body() = it->second;
      return res;
    });
    // The connection closes without an answer.
    r.route("GET", "/drop", [](http::Request&) -> http::Response { throw std::runtime_error("dropped"); });
    return r;
  }

  std::shared_ptr<State> state_;
  LiveServer server_;
};

// A host that answers every request with the same raw bytes and then, unless told to close, holds
// the connection open without a further byte until it is destroyed.
class RawHost {
 public:
  // No port is set, so the kernel picks a free one at bind and getsockname reads it back. The
  // socket listens before the constructor returns, so a client may connect at once, even before
  // the thread has reached accept. The thread starts last because it uses the descriptors and the
  // pipe.
  RawHost(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHost() {
    (void)::write(stop_[1], "x", 1);
    // The byte written above wakes the thread from whichever poll it is in. The descriptors are
    // closed after the join, as the thread would otherwise poll or accept on numbers that may
    // already belong to something else.
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/build"; }

 private:
  // Waits until `fd` is readable or the host stops; false when it stops.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A stop wins even when the other descriptor is readable too. The byte in the pipe is not
    // read, so once the host is stopping, later calls return false as well.
    return ::poll(p, 2, -1) > 0 && (p[1].revents == 0);
  }
  // Takes one connection at a time: read the request up to the blank line, send the fixed reply,
  // then close the connection or keep it.
  void serve() {
    std::vector<int> open;
    while (wait(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // The blank line may come split over two reads, so the search runs over what has been
      // gathered and not over the last piece. Waiting before each read lets a silent client be
      // given up when the host stops.
      while (head.find("\r\n\r\n") == std::string::npos && wait(c)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      for (std::size_t off = 0; off < reply_.size();) {
        // send may take fewer bytes than offered, so the loop goes on from the offset reached.
        // MSG_NOSIGNAL turns a client that has hung up, as one does that refuses the size, into an
        // error instead of a SIGPIPE that would end the whole test program.
        ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (hold_)
        open.push_back(c);
      else
        ::close(c);
    }
    // Held connections are let go at the stop and not before; a close sooner would end the silence
    // the client is meant to face.
    for (int c : open) ::close(c);
  }

  std::string reply_;
  bool hold_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A copy of the daemon's executable in a folder of its own (a second hard link where the file system
// allows: nothing ever writes into the running file), started as a real daemon that takes its updates
// from the fake host and trusts a key made here with openssl.
class SelfUpdate : public ::testing::Test {
 protected:
  // Prepares everything but the daemon, so that a test can still add to the environment before it
  // calls start().
  void SetUp() override {
    write_file(box_.data / "config.json", "{\"port\":0}");
    fs::create_directories(box_.root / "bin");
    exe_ = box_.root / "bin" / "pexa-server";
    std::error_code ec;
    fs::create_hard_link(DaemonProcess::default_exe(), exe_, ec);
    // A hard link cannot cross file systems; a copy then serves, and the inode is taken afterwards
    // so that it fits either way.
    if (ec) fs::copy_file(DaemonProcess::default_exe(), exe_);
    original_ino_ = inode(exe_);
    fs::path pem = box_.root / "update.pem";
    std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + pem.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto key = crypto::SigningKey::load_pem(pem);
    ASSERT_TRUE(key);
    key_.emplace(std::move(*key));
    env_ = box_.env();
    env_["PEXA_UPDATE_URL"] = host_.url("/download/pexa/manifest.json");
    env_["PEXA_UPDATE_PUBKEY"] = crypto::hex(key_->public_key());
  }

  // May be called again once the daemon has ended. The configured port 0 lets the system choose,
  // so the port is read anew after each start. A failed ASSERT leaves this function only, not the
  // test that called it.
  void start() {
    daemon_ = std::make_unique<DaemonProcess>(env_, std::vector<std::string>{}, exe_.string());
    auto p = daemon_->wait_listening();
    ASSERT_TRUE(p);
    port_ = *p;
  }
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    // Zero stands for a file that cannot be examined, so a vanished executable does not compare
    // equal to the recorded inode.
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  fs::path side(const char* suffix) const { return box_.root / "bin" / (std::string("pexa-server") + suffix); }
  // A manifest offering `version` with this platform's entry for `file`, signed unless told otherwise.
  std::string offer(const std::string& version, const std::string& file, const std::string& bytes,
                    const std::string& platform = "linux-x86_64") {
    return offer_at(version, host_.url("/files/" + file), bytes, platform);
  }
  std::string offer_at(const std::string& version, const std::string& url, const std::string& bytes,
                       const std::string& platform = "linux-x86_64") {
    // The digest and the signature are made from the bytes passed in, so an offer whose file holds
    // those same bytes passes both proofs, and a refusal has to come from the version, the
    // platform or the executable itself.
    json::Json entry = {{"url", url},
                        {"sha256", crypto::sha256_hex(bytes)},
                        {"sig", crypto::base64_encode(key_->sign(bytes))}};
    return json::compact(
        json::Json{{"version", version}, {"notes", "fixes"}, {"platforms", {{platform, entry}}}});
  }
  pexa::testing::Answer apply() { return request(port_, "POST", "/api/ui/update/apply"); }

  // Nothing of a refused update is left: the same file at the path, no side files, the daemon serving.
  void expect_untouched(const std::string& what) {
    // The inode tells more than the content would: a file put back with the same bytes would still
    // show up as a replacement.
    EXPECT_EQ(inode(exe_), original_ino_) << what;
    EXPECT_FALSE(fs::exists(side(".previous"))) << what;
    EXPECT_FALSE(fs::exists(side(".new"))) << what;
    EXPECT_EQ(request(port_, "GET", "/api/version").status, 200) << what;
  }

  // Members are destroyed in reverse order, so the daemon's object goes before the host it asks
  // and the sandbox it works in.
  Sandbox box_;
  FakeUpdateHost host_;
  fs::path exe_;
  ino_t original_ino_ = 0;
  std::optional<crypto::SigningKey> key_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::uint16_t port_ = 0;
};

TEST_F(SelfUpdate, CheckComparesTheOfferedVersionAndNeverFails) {
  start();
  // A failed check is still answered with 200 and tells its failure in "error". The version
  // "0.2.x" is reachable but no update, since its last piece counts as 0 against 12.
  struct Case {
    std::string manifest;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"version":"0.3","url":"https://quorvane.com/news"})", 200,
       R"({"current":"0.2.12","error":null,"latest":"0.3","reachable":true,"update_available":true,"url":"https://quorvane.com/news"})"},
      {R"({"version":"0.2.12","platforms":{}})", 200,
       R"({"current":"0.2.12","error":null,"latest":"0.2.12","reachable":true,"update_available":false,"url":null})"},
      {R"({"version":"0.2.x"})", 200,
       R"({"current":"0.2.12","error":null,"latest":"0.2.x","reachable":true,"update_available":false,"url":null})"},
      {R"({"notes":"n"})", 200,
       R"({"current":"0.2.12","error":"Failed to parse manifest: missing field `version` at line 1 column 13","latest":null,"reachable":false,"update_available":false,"url":null})"},
      {"", 503,
       R"({"current":"0.2.12","error":")" + host_.url("/download/pexa/manifest.json") +
           R"(: status code 503","latest":null,"reachable":false,"update_available":false,"url":null})"},
  };
  for (const auto& c : cases) {
    // The manifest changes under the same running daemon, so an answer remembered from the case
    // before would fail the next one.
    host_.manifest(c.manifest, c.status);
    auto a = request(port_, "GET", "/api/ui/update/check");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body(), c.answer);
  }
}

TEST_F(SelfUpdate, EveryFailureLeavesTheRunningExecutableInPlace) {
  // The bound of development builds: the "too large" cases move kilobytes.
  constexpr std::uint64_t kLimit = 64 * 1024;
  // Must come before start(), because the daemon gets its environment when its process is made.
  env_["PEXA_TEST_UPDATE_MAX_BYTES"] = std::to_string(kLimit);
  start();
  const std::string small = "#!/bin/sh\necho small build\n";
  host_.file("small", small);
  host_.file("big", std::string(kLimit + 1, 'b'));
  const std::string digest = crypto::sha256_hex(small);
  const std::string sig = crypto::base64_encode(key_->sign(small));
  // Takes the digest and signature as given, unlike offer(), so that either can be wrong while the
  // other is right.
  auto with_entry = [&](const std::string& url, const std::string& sha, const std::string& s) {
    json::Json entry = {{"url", url}, {"sha256", sha}, {"sig", s}};
    return json::compact(json::Json{{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", entry}}}});
  };
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string url_safe = sig;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // A signature without "+" or "/" reads the same in both alphabets, so one URL-safe character is
  // forced in to keep the case a refusal.
  if (url_safe == sig) url_safe[0] = '-';
  std::string other_key = crypto::base64_encode(crypto::SigningKey::generate().sign(small));
  const std::string manifest_url = host_.url("/download/pexa/manifest.json");

  // Signed builds that say of themselves what the manifest does not.
  const std::string older = build_of("0.2.11"), arm = build_of("0.3.0", EM_AARCH64);
  // An ELF program for this machine that passes the format and machine checks and is refused for
  // want of a marker.
  const std::string no_marker = slurp("/bin/true");
  host_.file("older", older);
  host_.file("arm", arm);
  host_.file("no-marker", no_marker);
  host_.file("script", small);
  // A length announced far over the bound, then silence: refused without waiting for the body.
  RawHost announced("HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\nxxxx", /*hold=*/true);
  // No length announced: the bound stops the stream itself.
  RawHost unannounced("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kLimit + 1, 'u'),
                      /*hold=*/false);

  // The small file is a script and would be refused as an executable in any event. That its digest
  // and signature cases end with their own messages shows that both proofs are checked before the
  // content is examined. The signed cases further down pass the proofs and reach that examination.
  struct Case {
    std::string what;
    std::string manifest;
    int manifest_status;
    int status;
    std::string body;  // a prefix when it ends in "*"
  } cases[] = {
      {"manifest refused", "", 404, 500, "network error: " + manifest_url + ": status code 404"},
      {"manifest unreadable", R"({"version":"0.3.0"})", 200, 500,
       "failed to parse manifest: missing field `platforms` at line 1 column 19"},
      {"not newer", offer("0.2.12", "small", small), 200, 409,
       "update 0.2.12 is not newer than the running version 0.2.12"},
      {"older", offer("0.1.9", "small", small), 200, 409,
       "update 0.1.9 is not newer than the running version 0.2.12"},
      {"other platform only", offer("0.3.0", "small", small, "macos-aarch64"), 200, 404,
       "platform not found in manifest"},
      {"download refused", with_entry(host_.url("/files/missing"), digest, sig), 200, 500,
       "download failed: " + host_.url("/files/missing") + ": status code 404"},
      {"download cut off", with_entry(host_.url("/drop"), digest, sig), 200, 500, "download failed: *"},
      {"nothing listening", with_entry("http://127.0.0.1:1/x", digest, sig), 200, 500, "download failed: *"},
      {"too large", with_entry(host_.url("/files/big"), digest, sig), 200, 500, "file too large"},
      {"too large as announced", with_entry(announced.url(), digest, sig), 200, 500, "file too large"},
      {"too large while streaming", with_entry(unannounced.url(), digest, sig), 200, 500, "file too large"},
      {"digest of other bytes", with_entry(host_.url("/files/small"), crypto::sha256_hex("x"), sig), 200, 500,
       "SHA256 verification failed"},
      {"digest in upper case", with_entry(host_.url("/files/small"), upper, sig), 200, 500,
       "SHA256 verification failed"},
      {"signature by another key", with_entry(host_.url("/files/small"), digest, other_key), 200, 500,
       "signature verification failed"},
      {"signature in the URL-safe alphabet", with_entry(host_.url("/files/small"), digest, url_safe), 200,
       500, "signature verification failed"},
      {"signature without padding",
       with_entry(host_.url("/files/small"), digest, sig.substr(0, sig.size() - 2)), 200, 500,
       "signature verification failed"},
      {"a signed script", offer("0.3.0", "script", small), 200, 500, "update refused: not an ELF executable"},
      {"a signed build for another machine", offer("0.3.0", "arm", arm), 200, 500,
       "update refused: not an executable for this machine: built for aarch64, this is x86_64"},
      {"an older signed build replayed as a newer one", offer("0.3.0", "older", older), 200, 500,
       "update refused: the executable is version 0.2.11, the manifest names 0.3.0"},
      {"a signed program without a marker", offer("0.3.0", "no-marker", no_marker), 200, 500,
       "update refused: the executable carries no version marker"},
  };
  // One daemon goes through all the cases, so a refusal must also leave it able to take the next
  // apply. A body ending in "*" is compared up to that point, because the rest is the HTTP
  // client's own wording.
  for (const auto& c : cases) {
    host_.manifest(c.manifest, c.manifest_status);
    auto a = apply();
    EXPECT_EQ(a.status, c.status) << c.what;
    if (!c.body.empty() && c.body.back() == '*')
      EXPECT_EQ(a.body().rfind(c.body.substr(0, c.body.size() - 1), 0), 0u) << c.what << ": " << a.body();
    else
      EXPECT_EQ(a.body(), c.body) << c.what;
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << c.what;
    expect_untouched(c.what);
  }

  // Writing the new executable fails: it is removed and nothing else changes.
  const std::string newer = build_of("0.3.0");
  host_.file("newer", newer);
  // This build passes the earlier checks, so the apply gets as far as writing. A folder with
  // something in it stands where the new file belongs, and neither unlink nor rmdir can clear it
  // away; the answer is the system's EEXIST, number 17 on Linux.
  fs::create_directories(side(".new") / "blocker");
  host_.manifest(offer("0.3.0", "newer", newer));
  auto blocked = apply();
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(blocked.body(), "File exists (os error 17)");
  // The test's own obstacle has to go first, as expect_untouched() demands that nothing lies at
  // this path.
  fs::remove_all(side(".new"));
  expect_untouched("blocked");
}

TEST_F(SelfUpdate, ReplacesItselfEndsAndTheNewBuildAnswersAtTheNextStart) {
  const std::string fresh = build_of("0.2.13");
  // A download of exactly the bound is accepted.
  env_["PEXA_TEST_UPDATE_MAX_BYTES"] = std::to_string(fresh.size());
  host_.file("pexa-server", fresh);
  host_.manifest(offer("0.2.13", "pexa-server", fresh));
  // A leftover from an earlier update must not stop this one; the inode check further down shows
  // that the running executable has taken its place.
  write_file(side(".previous"), "an older generation");
  start();
  pid_t old_pid = daemon_->pid();

  auto a = apply();
  ASSERT_EQ(a.status, 200) << a.body();
  EXPECT_EQ(a.body(), R"({"restarted":true,"status":"replaced"})");
  // Half a second later the restart command ends the daemon with SIGKILL.
  auto ended = daemon_->wait_exit();
  EXPECT_EQ(ended.signal, SIGKILL);

  // Comparing digests keeps a failure message short, where comparing the files themselves would
  // print whole executables.
  EXPECT_EQ(crypto::sha256_hex(slurp(exe_)), crypto::sha256_hex(fresh));
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The former executable is kept as the very same file under its new name, not as a copy, so its
  // inode is the one noted at set-up.
  EXPECT_EQ(inode(side(".previous")), original_ino_);
  EXPECT_FALSE(fs::exists(side(".new")));

  // The next start, as the desktop application makes it, runs the new build (which starts this
  // build's daemon in its place).
  start();
  // Shows that a new process is serving and that the answer below does not come from the daemon
  // that was to be killed.
  EXPECT_NE(daemon_->pid(), old_pid);
  EXPECT_EQ(request(port_, "GET", "/api/version").status, 200);
}

// The apply is killed with SIGKILL at one step of the swap; the executable's path always holds a
// working build (the old one before the rename, the new one after), which the next start runs, and
// that start removes a half-written "{name}.new".
class SelfUpdateKilled : public SelfUpdate, public ::testing::WithParamInterface<const char*> {};

// The daemon stops at the named step and says so on its error output. The test waits for that line
// before killing it, so the kill falls at a known point and not wherever timing puts it.
TEST_P(SelfUpdateKilled, AtThisStepTheNextStartRunsAWorkingExecutable) {
  const std::string step = GetParam();
  const std::string fresh = build_of("0.2.13");
  host_.file("pexa-server", fresh);
  host_.manifest(offer("0.2.13", "pexa-server", fresh));
  write_file(side(".previous"), "an older generation");
  env_["PEXA_TEST_PAUSE_AT"] = "self-update:" + step;
  start();
  // The request runs on another thread because the paused daemon does not answer it. The port is
  // copied into the lambda, so that thread does not touch the fixture.
  auto applying = std::async(std::launch::async, [port = port_] {
    return request(port, "POST", "/api/ui/update/apply");
  });
  const std::string said = daemon_->wait_err("[pause] self-update:" + step);
  ASSERT_NE(said.find("[pause] self-update:" + step), std::string::npos) << said;
  ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
  EXPECT_EQ(daemon_->wait_exit().signal, SIGKILL);
  // Collected after the kill: get() waits for the request to end, and while the daemon is paused
  // it would not.
  EXPECT_EQ(applying.get().status, 0);  // no answer: the daemon died during the apply

  // The rename is the dividing line. At "renamed" the path must hold the new bytes; at the five
  // other steps it must still be the original file, by inode.
  const bool swapped = step == "renamed";
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  if (swapped)
    EXPECT_EQ(crypto::sha256_hex(slurp(exe_)), crypto::sha256_hex(fresh));
  else
    EXPECT_EQ(st.st_ino, original_ino_);

  // Left in place, the setting would carry over to the next daemon as well, and this start is
  // meant to run without a pause.
  env_.erase("PEXA_TEST_PAUSE_AT");
  start();
  EXPECT_EQ(request(port_, "GET", "/api/version").status, 200);
  // The stand-in runs this build's daemon, whose own executable lies elsewhere: a leftover beside the
  // old build is removed by the old build's start only.
  if (!swapped) {
    EXPECT_FALSE(fs::exists(side(".new")));
  }
}

// Each name goes behind "self-update:" both in the setting and in the expected line, so it must be
// spelled as the daemon prints it; otherwise the search in the error output fails before anything
// is killed.
INSTANTIATE_TEST_SUITE_P(Steps, SelfUpdateKilled,
                         ::testing::Values("verified", "writing", "written", "unlinked", "linked", "renamed"));

}  // namespace
}  // namespace pexa::daemon
