// Core modules of the engine tests (assembled from engine_fixtures/*.wat at build time).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wasm/engine.hpp"

namespace pexa::wasm::testing {

// A file that cannot be opened is a non-fatal test failure, and the caller then goes on with an
// empty vector.
inline std::vector<uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(PEXA_ENGINE_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives a null ModuleRef on failure, so a test must check it before use.
inline ModuleRef compile_fixture(const std::string& name) {
  auto bytes = fixture_bytes(name);
  auto module = Engine::get().compile(bytes);
  EXPECT_TRUE(module.ok()) << name << ": " << (module.ok() ? "" : to_string(module.error()));
  return module.ok() ? *module : nullptr;
}

// Records an error as a test failure and hands back a default-constructed T in its place, so the
// test runs on.
template <class T>
T expect_ok(Res<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : to_string(r.error()));
  return r.ok() ? std::move(*r) : T{};
}

inline Func func_of(Store& store, Instance instance, const char* name) {
  return expect_ok(store.get_func(instance, name));
}

}  // namespace pexa::wasm::testing
