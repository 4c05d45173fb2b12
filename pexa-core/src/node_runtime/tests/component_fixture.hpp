// Components built by fixtures/components, read and compiled for the node world tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "node_runtime/node_world.hpp"

namespace pexa::node_runtime::testing {

// Turns a named fixture into bytes and then into a compiled component, with a host stub to link it
// against. A file that cannot be opened fails the test without ending it and yields an empty
// vector, which compile() still hands to the compiler.
inline std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(PEXA_FIXTURE_COMPONENTS) + "/" + name + ".wasm", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns null after recording the failure, since EXPECT_TRUE lets the test run on; a caller must
// check the result before instantiating it.
inline wasm::component::CompiledComponentRef compile(const std::string& name) {
  auto c = wasm::component::CompiledComponent::compile(fixture(name));
  EXPECT_TRUE(c.ok()) << name << ": " << (c.ok() ? "" : c.error());
  return c.ok() ? *c : nullptr;
}

// A host for nodes that never call it.
struct NoHost : NodeHost {
  Result<std::string> read(std::string) override { return err("unused"); }
  Result<std::string> write(std::string, std::string) override { return err("unused"); }
  Result<std::vector<std::string>> list_dir(std::string) override { return err("unused"); }
  // The signature has no error channel, so an unexpected call here looks like a missing file,
  // while the other methods return an error.
  bool exists(std::string) override { return false; }
  Result<std::pair<uint32_t, std::string>> request(std::string, std::string, Headers,
                                                   std::optional<std::string>) override {
    return err("unused");
  }
  Result<ExecResult> exec_run(std::vector<std::string>, std::string, uint32_t, uint32_t, uint32_t) override {
    return err("unused");
  }
};

}  // namespace pexa::node_runtime::testing
