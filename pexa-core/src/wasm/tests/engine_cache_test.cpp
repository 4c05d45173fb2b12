#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"
#include "engine_fixture.hpp"
#include "wasm/compile_cache.hpp"
#include "wasm/engine.hpp"

namespace pexa::wasm {
namespace {

namespace fs = std::filesystem;
using testing::expect_ok;
using testing::fixture_bytes;

using pexa::testing::TempDir;

const std::string kSecret(CompileCache::kSecretBytes, 's');

std::vector<uint8_t> blob_of(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 131) ^ (i >> 7));
  return out;
}

// Calls `call_add` of the basic fixture through a module however it was obtained.
int32_t run_add(const ModuleRef& module) {
  auto store = Store::create();
  auto add =
      store->host_func({{ValType::kI32, ValType::kI32}, {ValType::kI32}}, [](Store&, auto a, auto r) -> Done {
        r[0] = std::get<int32_t>(a[0]) * std::get<int32_t>(a[1]);
        return {};
      });
  std::vector<Import> imports;
  for (const ImportType& imp : module->imports()) {
    if (imp.name == "add") {
      imports.push_back({imp.module, imp.name, add});
    } else {
      imports.push_back({imp.module, imp.name,
                         store->host_func(imp.type.func, [](Store&, auto, auto) -> Done { return {}; })});
    }
  }
  Instance inst = expect_ok(store->instantiate(module, imports));
  auto r = expect_ok(
      store->call(expect_ok(store->get_func(inst, "call_add")), std::vector<Value>{int32_t{6}, int32_t{7}}));
  return r.empty() ? -1 : std::get<int32_t>(r[0]);
}

// The basic fixture with a custom section that makes its bytes unique: V8 hands out the code of a live
// module with equal bytes instead of loading, which would test nothing.
std::vector<uint8_t> stamped(const std::string& stamp) {
  std::vector<uint8_t> wire = fixture_bytes("basic");
  std::string body = "\x05stamp" + stamp;
  wire.push_back(0);
  wire.push_back(static_cast<uint8_t>(body.size()));
  wire.insert(wire.end(), body.begin(), body.end());
  return wire;
}

TEST(EngineCache, CompiledCodeRoundTripsThroughTheEngine) {
  std::vector<uint8_t> code;
  {
    ModuleRef compiled = expect_ok(Engine::get().compile(stamped("compiled")));
    ASSERT_TRUE(compiled);
    code = expect_ok(Engine::get().serialize(compiled));
    ASSERT_FALSE(code.empty());
  }
  std::vector<uint8_t> wire = stamped("loaded");

  ModuleRef loaded = expect_ok(Engine::get().deserialize(code, wire));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->imports().size(), 5u);
  EXPECT_EQ(run_add(loaded), 42);

  // Loaded on another thread too.
  int32_t on_thread = 0;
  std::thread([&] { on_thread = run_add(expect_ok(Engine::get().deserialize(code, wire))); }).join();
  EXPECT_EQ(on_thread, 42);

  // Code from another engine build is refused, not run.
  std::vector<uint8_t> foreign(code.size(), 0);
  auto refused = Engine::get().deserialize(foreign, wire);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kCache);
  EXPECT_NE(Engine::get().cache_tag().find("v8 "), std::string::npos);
}

TEST(EngineCache, EntriesRoundTripPerKeyAndTag) {
  TempDir dir;
  CompileCache cache(dir.path() / "wasm-cache", "tag-1", kSecret);
  EXPECT_EQ(cache.load("k"), std::nullopt);
  std::vector<uint8_t> big = blob_of(300000);
  ASSERT_TRUE(cache.store("k", big).ok());
  ASSERT_TRUE(cache.store("empty", {}).ok());
  EXPECT_EQ(cache.load("k"), big);
  EXPECT_EQ(cache.load("empty"), std::vector<uint8_t>());
  EXPECT_LT(fs::file_size(cache.entry_path("k")), big.size());  // compressed

  // Another engine tag or key never sees the entry.
  EXPECT_EQ(CompileCache(cache.dir(), "tag-2", kSecret).load("k"), std::nullopt);
  EXPECT_EQ(cache.load("k2"), std::nullopt);

  // Replacing an entry.
  std::vector<uint8_t> small = blob_of(10);
  ASSERT_TRUE(cache.store("k", small).ok());
  EXPECT_EQ(cache.load("k"), small);
}

TEST(EngineCache, DamagedEntriesAreNeverLoaded) {
  TempDir dir;
  CompileCache cache(dir.path(), "tag", kSecret);
  std::vector<uint8_t> blob = blob_of(100000);
  ASSERT_TRUE(cache.store("k", blob).ok());
  const std::string good = *files::read(cache.entry_path("k"));

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped_middle = good;
  flipped_middle[good.size() / 2] ^= 0x01;
  std::string flipped_last = good;
  flipped_last.back() ^= 0x80;
  std::string size_changed = good;
  size_changed[8 + 4 + 1 + 4 + 3 + 5] ^= 0x01;  // inside the declared size
  const Case cases[] = {
      {"flipped byte in the data", flipped_middle},
      {"flipped last byte", flipped_last},
      {"declared size changed", size_changed},
      {"truncated", good.substr(0, good.size() - 100)},
      {"header only", good.substr(0, 20)},
      {"empty", ""},
      {"not an entry", "hello"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(files::replace(cache.entry_path("k"), c.bytes).ok());
    EXPECT_EQ(cache.load("k"), std::nullopt) << c.name;
    EXPECT_FALSE(fs::exists(cache.entry_path("k"))) << c.name;  // removed, to be rewritten
    ASSERT_TRUE(cache.store("k", blob).ok());
    EXPECT_EQ(cache.load("k"), blob) << c.name;
  }
}

// What the engine would run is what this user's programs stored: an entry made without the secret, well
// formed as it may be (its zstd frames and their checksums sound), is a miss and goes.
TEST(EngineCache, EntriesMadeWithoutTheSecretAreNeverLoaded) {
  TempDir dir;
  CompileCache cache(dir.path(), "tag", kSecret);
  CompileCache forger(dir.path(), "tag", std::string(CompileCache::kSecretBytes, 'f'));
  const std::vector<uint8_t> code = blob_of(100000), planted = blob_of(100001);
  ASSERT_TRUE(forger.store("k", planted).ok());
  EXPECT_EQ(cache.load("k"), std::nullopt);
  EXPECT_FALSE(fs::exists(cache.entry_path("k")));

  // A sound entry whose frames were swapped for others, its MAC kept.
  ASSERT_TRUE(cache.store("k", code).ok());
  const std::string good = *files::read(cache.entry_path("k"));
  ASSERT_TRUE(forger.store("k", planted).ok());
  const std::string forged = *files::read(cache.entry_path("k"));
  const std::string mixed = forged.substr(0, forged.size() - 32) + good.substr(good.size() - 32);
  ASSERT_TRUE(files::replace(cache.entry_path("k"), mixed).ok());
  EXPECT_EQ(cache.load("k"), std::nullopt);
  EXPECT_FALSE(fs::exists(cache.entry_path("k")));

  // The forger's own entries still load for the forger: the MAC is all that tells them apart.
  ASSERT_TRUE(forger.store("k", planted).ok());
  EXPECT_EQ(forger.load("k"), planted);
  // A FIFO where an entry would be never holds the load.
  fs::remove(cache.entry_path("k"));
  ASSERT_EQ(::mkfifo(cache.entry_path("k").c_str(), 0600), 0);
  EXPECT_EQ(cache.load("k"), std::nullopt);
}

// The secret: made once, owner-only, found again by every later user; what is not a sound secret of this
// user is replaced, never used.
TEST(EngineCache, TheSecretIsOwnerOnlyAndShared) {
  TempDir dir;
  const fs::path file = dir.path() / "data" / ".wasm-cache-key";
  auto first = CompileCache::load_secret(file);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->size(), CompileCache::kSecretBytes);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*CompileCache::load_secret(file), *first);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file stays";

  // Readable by others, of another size, a link or a FIFO: replaced by a new secret.
  auto replaced = [&](const char* what) {
    auto again = CompileCache::load_secret(file);
    ASSERT_TRUE(again.ok()) << what << ": " << again.error();
    EXPECT_NE(*again, *first) << what;
    struct stat now {};
    ASSERT_EQ(::lstat(file.c_str(), &now), 0);
    EXPECT_TRUE(S_ISREG(now.st_mode)) << what;
    EXPECT_EQ(now.st_mode & 0777, 0600u) << what;
    EXPECT_EQ(*CompileCache::load_secret(file), *again) << what;
  };
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  replaced("mode 0644");
  ASSERT_TRUE(files::replace(file, "short").ok());
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  replaced("five bytes");
  fs::remove(file);
  pexa::testing::write_file(dir.path() / "elsewhere", *first);
  ::chmod((dir.path() / "elsewhere").c_str(), 0600);
  fs::create_symlink(dir.path() / "elsewhere", file);
  replaced("a link");
  EXPECT_EQ(pexa::testing::slurp(dir.path() / "elsewhere"), *first);  // never written through the link
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  replaced("a FIFO");

  // Made by many at once: one secret for all.
  fs::remove(file);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto s = CompileCache::load_secret(file);
      got[i] = s ? *s : std::string();
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0].size(), CompileCache::kSecretBytes);
}

// Large blobs are kept in pieces that load side by side; damage to any piece refuses the entry.
TEST(EngineCache, LargeBlobsRoundTripInPieces) {
  TempDir dir;
  CompileCache cache(dir.path(), "tag", kSecret);
  std::vector<uint8_t> large = blob_of(9 << 20);
  ASSERT_TRUE(cache.store("k", large).ok());
  auto loaded = cache.load("k");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded == large);
  loaded.reset();
  EXPECT_TRUE(*cache.load("k") == large);  // again, into the buffer the thread kept

  std::string entry = *files::read(cache.entry_path("k"));
  entry[entry.size() / 2] ^= 0x10;
  ASSERT_TRUE(files::replace(cache.entry_path("k"), entry).ok());
  EXPECT_FALSE(cache.load("k"));
}

TEST(EngineCache, CachedModuleRunsInANewEngineUse) {
  TempDir dir;
  CompileCache cache(dir.path(), Engine::get().cache_tag(), kSecret);
  ASSERT_TRUE(cache
                  .store("component",
                         expect_ok(Engine::get().serialize(expect_ok(Engine::get().compile(stamped("a"))))))
                  .ok());
  std::vector<uint8_t> wire = stamped("b");

  auto code = cache.load("component");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(run_add(expect_ok(Engine::get().deserialize(*code, wire))), 42);
}

TEST(EngineCache, StoreReportsAFolderThatCannotBeMade) {
  TempDir dir;
  fs::create_directories(dir.path());
  std::ofstream(dir.path() / "file") << "x";
  CompileCache cache(dir.path() / "file" / "wasm-cache", "tag", kSecret);
  EXPECT_FALSE(cache.store("k", blob_of(10)).ok());
  EXPECT_EQ(cache.load("k"), std::nullopt);
}

}  // namespace
}  // namespace pexa::wasm
