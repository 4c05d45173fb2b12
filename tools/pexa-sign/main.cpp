// pexa-sign: makes signed node containers and signs package manifests for tests, fixtures and the
// demo package. The keys default to the development key pairs generated into the build folder.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "crypto/crypto.hpp"
#include "integrity/integrity.hpp"
#include "pexa/build_config.hpp"
#include "zip/zip.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pexa;

constexpr const char* kUsage = R"(usage:
  pexa-sign container --wasm FILE --node-id ID --out FILE [options]
      Writes a signed node container (component.wasm, manifest.json, signature.ed25519).
      --version V            node version (default 0.1.0)
      --author-email E       (default dev@example.invalid)
      --git-commit C         (default: left out of the manifest)
      --wit-hash H           (default: empty)
      --compiled-at SECONDS  a number (default: now)
      --tarnel-version T     (default: this build's version)
      --manifest FILE        use these manifest.json bytes as they are instead of the fields above
                             (component_sha256 is then whatever the file says)
      --deflate              compress the entries (default: stored)
      --key PEM              signing key (default: the build's node key, build/keys/node.pem)

  pexa-sign package DIR [--manifest FILE] [--key PEM]
      Computes the package's content hash and writes the integrity block (algorithm, content_hash,
      signature) into its manifest: DIR/qac.json, else DIR/manifest.json, unless --manifest names
      one. Sign after every other change to the package; the manifest keeps its member order.
      --key PEM              signing key (default: the build's author key, build/keys/author.pem)

  pexa-sign pubkey [--key PEM | --author]
      Prints the key's public half as standard Base64 (the form PEXA_NODE_PUBKEY and
      PEXA_AUTHOR_PUBKEY take). Default: the node key; --author: the author key.

Keys are Ed25519 PEM files as `openssl genpkey -algorithm ed25519` writes them.
Exit status: 0 done, 1 failure (message on standard error), 2 bad command line.
)";

// The parsed command line. Option names are kept with their leading dashes, and an option given
// twice keeps its last value.
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool deflate = false;
  bool author = false;
};

// Exits with 2, for a command line that cannot be carried out as written. Being noreturn, it lets
// callers go on to use a value they have just checked.
[[noreturn]] void usage_error(const std::string& text) {
  std::fprintf(stderr, "pexa-sign: %s\n\n%s", text.c_str(), kUsage);
  std::exit(2);
}

// Exits with 1, for work that failed although the command line was well formed.
[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "pexa-sign: %s\n", text.c_str());
  std::exit(1);
}

// Sorts arguments into flags, options with values and positional ones without looking at the
// command. Each command later picks out what it needs.
Args parse(int argc, char** argv) {
  Args a;
  if (argc < 2) usage_error("no command");
  a.command = argv[1];
  if (a.command == "--help" || a.command == "-h" || a.command == "help") {
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  static const char* const kValued[] = {"--wasm",           "--node-id",    "--out",      "--version",
                                        "--author-email",   "--git-commit", "--wit-hash", "--compiled-at",
                                        "--tarnel-version", "--manifest",   "--key"};
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--deflate") {
      a.deflate = true;
      continue;
    }
    if (arg == "--author") {
      a.author = true;
      continue;
    }
    bool valued = false;
    for (const char* v : kValued) valued = valued || arg == v;
    if (valued) {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      // The next argument is taken as it stands, even if it starts with dashes, and the index
      // moves past it so that it is not parsed again.
      a.options[arg] = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      usage_error("unknown option " + arg);
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

// The fallback stands in only for an absent option; one given with an empty value returns that
// empty value.
std::string option(const Args& a, const std::string& name, const std::string& fallback = {}) {
  auto it = a.options.find(name);
  return it == a.options.end() ? fallback : it->second;
}

std::string required(const Args& a, const std::string& name) {
  auto it = a.options.find(name);
  if (it == a.options.end()) usage_error(name + " is required");
  return it->second;
}

crypto::SigningKey load_key(const Args& a, const char* build_default) {
  std::string file = option(a, "--key", build_default);
  // The default path is empty in a build without development keys, so such a build can sign only
  // with --key.
  if (file.empty()) fail("this build has no development key; pass --key");
  auto key = crypto::SigningKey::load_pem(file);
  if (!key) fail(key.error());
  return *key;
}

std::string read_or_fail(const fs::path& p) {
  auto bytes = files::read(p);
  if (!bytes) fail(p.string() + ": " + bytes.error());
  return *bytes;
}

// Gathers the component and manifest, signs, zips and writes the output last, so a failure in an
// earlier step leaves an existing output file untouched. The signature covers the manifest bytes
// alone; the component is tied to it through component_sha256.
int make_container(const Args& a) {
  const std::string wasm = read_or_fail(required(a, "--wasm"));
  const std::string out = required(a, "--out");
  std::string manifest;
  if (a.options.count("--manifest")) {
    manifest = read_or_fail(a.options.at("--manifest"));
  } else {
    json::OrderedJson m;
    m["node_id"] = required(a, "--node-id");
    m["version"] = option(a, "--version", "0.1.0");
    m["author_email"] = option(a, "--author-email", "dev@example.invalid");
    m["component_sha256"] = crypto::sha256_hex(wasm);
    // Without the option the member is missing altogether, unlike wit_hash, which is written as an
    // empty text.
    if (a.options.count("--git-commit")) m["git_commit"] = a.options.at("--git-commit");
    m["wit_hash"] = option(a, "--wit-hash", "");
    if (a.options.count("--compiled-at")) {
      // Parsed as JSON, so 12 stays an integer and 12.5 is accepted, while a word is a command
      // line error.
      auto n = json::parse(a.options.at("--compiled-at"));
      if (!n || !n->is_number()) usage_error("--compiled-at takes a number");
      m["compiled_at"] = *n;
    } else {
      // Seconds since the epoch with their fraction, so the manifest and its signature vary
      // between runs unless --compiled-at fixes the time.
      m["compiled_at"] =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    m["tarnel_version"] = option(a, "--tarnel-version", build::kVersion);
    // These exact bytes, final newline included, are both signed and stored. Formatting them again
    // after signing would break the signature.
    manifest = json::pretty(m) + "\n";
  }
  const crypto::SigningKey key = load_key(a, build::kDevNodePrivateKeyFile);
  // An Ed25519 signature has 64 bytes, which makes 86 characters here without padding.
  const std::string signature =
      crypto::base64_encode(key.sign(manifest), crypto::Alphabet::UrlSafe, crypto::Padding::None);
  auto zip =
      zip::write({{"component.wasm", wasm}, {"manifest.json", manifest}, {"signature.ed25519", signature}},
                 a.deflate ? zip::Method::Deflate : zip::Method::Stored);
  if (!zip) fail(zip.error());
  if (auto s = files::replace(out, *zip); !s) fail(out + ": " + s.error());
  std::printf("%s\n", out.c_str());
  return 0;
}

// Writes the integrity block into the manifest and then checks the result on disk. The key is
// loaded and the hash computed before anything is written, so a failure there leaves the manifest
// as it was.
int sign_package(const Args& a) {
  if (a.positional.size() != 1) usage_error("package takes one folder");
  const fs::path dir = a.positional[0];
  fs::path manifest = option(a, "--manifest");
  if (manifest.empty()) {
    std::error_code ec;
    // With neither file present the choice is manifest.json, and reading it then reports the
    // error.
    manifest = fs::is_regular_file(dir / "qac.json", ec) ? dir / "qac.json" : dir / "manifest.json";
  }
  json::OrderedJson m;
  try {
    // A read failure exits inside read_or_fail; the catch is for text that does not parse as JSON.
    m = json::OrderedJson::parse(read_or_fail(manifest));
  } catch (const std::exception& e) {
    fail(manifest.string() + ": " + e.what());
  }
  // An array or a bare number is valid JSON too, but cannot hold the integrity member.
  if (!m.is_object()) fail(manifest.string() + ": not a JSON object");
  auto message = integrity::sign_message(dir, manifest);
  if (!message) fail(message.error().message());
  const crypto::SigningKey key = load_key(a, build::kDevAuthorPrivateKeyFile);
  // Assigning replaces the block of an earlier signing, so a package can be signed again after a
  // change.
  m["integrity"] = {{"algorithm", "sha256"},
                    {"content_hash", message->hash},
                    {"signature", crypto::base64_encode(key.sign(message->message))}};
  if (auto s = files::replace(manifest, json::pretty(m) + "\n"); !s)
    fail(manifest.string() + ": " + s.error());
  // Verifies with the public half of the key just used, so this also passes for a key given by
  // --key. The manifest has already been written by now, and a failure here does not restore it.
  if (auto v = integrity::verify_qac(dir, manifest, key.public_key()); !v) fail(v.error().message());
  std::printf("%s %s\n", message->hash.c_str(), manifest.string().c_str());
  return 0;
}

// The --author flag only selects the default, so --key wins when both are given.
int print_pubkey(const Args& a) {
  const crypto::SigningKey key =
      load_key(a, a.author ? build::kDevAuthorPrivateKeyFile : build::kDevNodePrivateKeyFile);
  std::printf("%s\n", crypto::base64_encode(key.public_key()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args a = parse(argc, argv);
  if (a.command == "container") return make_container(a);
  if (a.command == "package") return sign_package(a);
  if (a.command == "pubkey") return print_pubkey(a);
  // Does not return, which is why main needs no return statement after it.
  usage_error("unknown command " + a.command);
}
