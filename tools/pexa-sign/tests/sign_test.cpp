/*
 * Runs the built pexa-sign program as a child process and checks its output with the libraries
 * that verify containers and packages. Each test starts from a fresh temporary folder holding a
 * tiny component, calls the tool through run() and looks at the exit status before reading the
 * files it made. The keys come from the build, so the tests are skipped when it has no development
 * node key.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/files.hpp"
#include "crypto/crypto.hpp"
#include "integrity/integrity.hpp"
#include "node_runtime/container.hpp"
#include "pexa/build_config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pexa;

class SignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(build::kDevNodePrivateKeyFile).empty()) GTEST_SKIP() << "built with release keys";
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, so it is cleared first.
    dir_ = fs::temp_directory_path() / ("pexa-sign-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "pkg" / "nodes" / "echo");
    // The length is passed because the bytes contain zeros; without it the string would end at the
    // first one and be empty.
    put("c.wasm", std::string("\0asm\x0d\x00\x01\x00", 8));
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& rel, std::string_view bytes) {
    std::ofstream(dir_ / rel, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Returns the tool's exit status, or -1 if the shell did not exit normally. Paths in the
  // arguments are relative to the test folder.
  int run(const std::string& args) {
    std::string cmd = "cd '" + dir_.string() + "' && '" PEXA_SIGN_EXE "' " + args + " >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  fs::path dir_;
};

TEST_F(SignTool, ContainersVerifyWithTheBuildKey) {
  ASSERT_EQ(run("container --wasm c.wasm --node-id echo --git-commit abc --compiled-at 12 --out s.v1"), 0);
  ASSERT_EQ(run("container --deflate --wasm c.wasm --node-id echo --out d.v1"), 0);
  for (const char* name : {"s.v1", "d.v1"}) {
    auto v = node_runtime::verify_container(*files::read(dir_ / name));
    ASSERT_TRUE(v) << name << ": " << v.error().message();
    EXPECT_EQ(v->manifest.node_id, "echo");
  }
  auto s = node_runtime::verify_container(*files::read(dir_ / "s.v1"));
  EXPECT_EQ(s->manifest.git_commit, "abc");
  EXPECT_EQ(s->manifest.compiled_at, 12);

  // A manifest given as it is: signed as it is, so a wrong digest shows as the checksum failure.
  put("m.json",
      R"({"node_id":"x","version":"1","author_email":"e","component_sha256":"00","wit_hash":"","compiled_at":1,"tarnel_version":"t"})");
  ASSERT_EQ(run("container --wasm c.wasm --manifest m.json --out m.v1"), 0);
  auto m = node_runtime::verify_container(*files::read(dir_ / "m.v1"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, node_runtime::NodeError::Kind::Checksum);

  // The component is readable, so the missing --out is what fails, as a command line error. In the
  // next call the unreadable component fails first, with status 1.
  EXPECT_EQ(run("container --wasm c.wasm"), 2);
  EXPECT_EQ(run("container --wasm absent.wasm --node-id x --out x.v1"), 1);
}

TEST_F(SignTool, PackagesVerifyWithTheBuildAuthorKey) {
  ASSERT_EQ(run("container --wasm c.wasm --node-id echo --out pkg/nodes/echo/node.container.v1"), 0);
  put("pkg/qac.json", "{\"version\": \"1.0.0\", \"id\": \"demo\", \"title\": \"Демо\"}");
  ASSERT_EQ(run("package pkg"), 0);
  const std::string key =
      *crypto::base64_decode(build::kAuthorPubkey, crypto::Alphabet::Standard, crypto::Padding::Required);
  // The key is the public one compiled into the build, not one derived from the signing key, so
  // this also shows that the two belong together.
  auto v = integrity::verify_qac(dir_ / "pkg", dir_ / "pkg" / "qac.json", key);
  EXPECT_TRUE(v) << v.error().message();
  auto n = integrity::verify_nodes(dir_ / "pkg", node_runtime::check_container);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);
  // The manifest keeps its member order.
  EXPECT_EQ(files::read(dir_ / "pkg" / "qac.json")->rfind("{\n  \"version\"", 0), 0u);
  // Signing again gives the same hash: the integrity block is not part of it.
  ASSERT_EQ(run("package pkg"), 0);
  EXPECT_TRUE(integrity::verify_qac(dir_ / "pkg", dir_ / "pkg" / "qac.json", key));
}

}  // namespace
