// Real signed qac files for the marketplace tests: the demo package of this build (signed WebAssembly
// nodes) under another id, served by the fake account server.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "account/testing/fake_account_server.hpp"
#include "common/json.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"
#include "packages/tests/package_fixture.hpp"

namespace pexa::testing {

namespace fs = std::filesystem;

// The demo package as built by fixtures/demo.
inline fs::path demo_package() { return fs::path(PEXA_BINARY_DIR) / "demo-catalog" / "quorvane-demo"; }

struct PackageSpec {
  std::string id;
  std::string version = "1.0.0";
  std::size_t filler_bytes = 0;  // an incompressible docs/filler.bin of this size
  // Replaces the component of nodes/n_greet by these bytes (signed all the same), when not empty.
  std::string broken_component;
  bool no_nodes = false;  // the package without its nodes/ folder
  bool foreign_signature = false;  // signed by a key that is not the package author's
  std::map<std::string, std::string> extra;  // further files: relative path -> bytes

  PackageSpec(std::string package_id, std::string package_version = "1.0.0")  // NOLINT: ids read as specs
      : id(std::move(package_id)), version(std::move(package_version)) {}
  PackageSpec& filler(std::size_t bytes) {
    filler_bytes = bytes;
    return *this;
  }
  PackageSpec& broken(std::string component) {
    broken_component = std::move(component);
    return *this;
  }
  PackageSpec& signed_by_another_key() {
    foreign_signature = true;
    return *this;
  }
  PackageSpec& without_nodes() {
    no_nodes = true;
    return *this;
  }
  PackageSpec& file(std::string path, std::string bytes) {
    extra[std::move(path)] = std::move(bytes);
    return *this;
  }
};

// Builds the package folder under `work`/src/<id>, signs it and writes `work`/qac/<id>.qac (stored).
inline fs::path make_qac(const fs::path& work, const PackageSpec& spec) {
  namespace pt = pexa::packages::testing;
  const fs::path dir = work / "src" / spec.id;
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  fs::copy(demo_package(), dir, fs::copy_options::recursive);
  auto manifest = json::OrderedJson::parse(slurp(dir / "qac.json"));
  manifest.erase("integrity");
  manifest["id"] = spec.id;
  manifest["version"] = spec.version;
  write_file(dir / "qac.json", json::pretty(manifest) + "\n");
  if (spec.filler_bytes > 0) {
    std::string filler(spec.filler_bytes, '\0');
    std::mt19937_64 rng(spec.filler_bytes);
    for (std::size_t i = 0; i + 8 <= filler.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(filler.data() + i, &v, 8);
    }
    write_file(dir / "docs" / "filler.bin", filler);
  }
  if (!spec.broken_component.empty())
    write_file(dir / "nodes" / "n_greet" / "node.container.v1",
               pt::signed_container(spec.broken_component, "n_greet"));
  if (spec.no_nodes) fs::remove_all(dir / "nodes");
  for (const auto& [path, bytes] : spec.extra) write_file(dir / path, bytes);
  if (spec.foreign_signature)
    pt::sign_package(dir, crypto::SigningKey::generate());
  else
    pt::sign_package(dir);
  const fs::path qac = work / "qac" / (spec.id + ".qac");
  write_file(qac, pt::zip_folder(dir, zip::Method::Stored));
  return qac;
}

// Makes the package and lets the fake serve it to the default account, which owns it.
inline fs::path serve_qac(FakeAccountServer& server, const fs::path& work, const PackageSpec& spec) {
  fs::path qac = make_qac(work, spec);
  server.grant(spec.id);
  server.file(spec.id, {{"path", qac.string()}});
  return qac;
}

}  // namespace pexa::testing
