/*
 * Checks reading, writing and raw Deflate64 decoding of ZIP archives held in memory. Archives come
 * from the zip and 7zz programs run in a temporary folder, from raw_zip where headers or data must
 * be set by hand, and from the module's own writer. The content is generated from fixed seeds, so
 * sizes and bytes repeat from run to run. A typical test builds an archive, reads one entry by
 * name and compares either the bytes or the exact error text, so rewording an error breaks tests
 * here.
 */
#include "zip/zip.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/files.hpp"
#include "common/testing/temp_dir.hpp"
#include "process/process.hpp"
#include "zip/tests/raw_zip.hpp"

namespace pexa::zip {
namespace {

namespace fs = std::filesystem;
using raw::raw_zip;
using raw::RawEntry;
using raw::stored;
using raw::zstd_entry;

// Compressible, with repeats further back than 32 KiB so that Deflate64's long distances appear.
std::string sample(std::size_t size, unsigned seed = 7) {
  std::mt19937 rng(seed);
  // The repeats lie 40,000 bytes apart: past Deflate's window of 32,768 but inside Deflate64's
  // 65,536.
  std::string block(40000, '\0');
  for (char& c : block) c = static_cast<char>('a' + rng() % 7);
  std::string out;
  while (out.size() < size) out += block.substr(0, std::min(block.size(), size - out.size()));
  // Overwriting every 997th byte breaks up the long repeats. As 40,000 is no multiple of 997, the
  // changed places shift from one block to the next (by 120 bytes), so the blocks do not stay
  // identical.
  for (std::size_t i = 0; i < out.size(); i += 997) out[i] = static_cast<char>(rng());
  return out;
}

using pexa::testing::TempDir;

using pexa::testing::write_file;

// Runs an archiver in `dir` and returns the archive it wrote.
std::string archive_with(const TempDir& dir, const std::string& command) {
  // Tests call this several times in one folder, and zip adds to an archive that already exists.
  // Removing it also keeps a failed command from handing back the previous method's archive.
  fs::remove(dir.path() / "out.zip");
  process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", command};
  o.cwd = dir.path();
  auto r = process::run(o, {});
  // A failed command is recorded but does not end the test here; the caller then gets whatever was
  // written, or an empty string.
  EXPECT_TRUE(r && r->status.code() == 0) << command << " (scripts/setup.sh installs zip and 7zip)";
  auto bytes = files::read(dir.path() / "out.zip");
  return bytes ? *bytes : std::string();
}


// Opens the archive afresh on each call. Only an open failure gets the "open: " prefix, while
// lookup and read errors pass unchanged, so the expected texts tell the stages apart. The result
// owns its bytes, so a temporary archive may be passed as `zip`.
Result<std::string> read_entry(std::string_view zip, std::string_view name,
                               std::uint64_t limit = kMaxEntrySize) {
  auto a = Archive::open(zip);
  if (!a) return err("open: " + a.error());
  const Entry* e = a->find(name);
  if (!e) return err(std::string(kNotFound));
  return a->read(*e, limit);
}

TEST(Zip, ReadsEveryMethod) {
  TempDir dir;
  // Long runs of zeros bring out the longest match lengths.
  const std::string content = sample(300000) + std::string(200000, '\0') + sample(1000, 9);
  write_file(dir.path() / "data.bin", content);
  struct Case {
    const char* method;
    const char* command;
  };
  const Case cases[] = {
      {"stored", "zip -q -0 out.zip data.bin"},
      {"deflate", "zip -q -9 out.zip data.bin"},
      {"Deflate64", "7zz a -tzip -mm=Deflate64 out.zip data.bin"},
      {"PPMd", "7zz a -tzip -mm=PPMd out.zip data.bin"},
      {"bzip2", "7zz a -tzip -mm=BZip2 out.zip data.bin"},
      {"LZMA", "7zz a -tzip -mm=LZMA out.zip data.bin"},
      {"XZ", "7zz a -tzip -mm=XZ out.zip data.bin"},
  };
  for (const Case& c : cases) {
    const std::string zip = archive_with(dir, c.command);
    auto got = read_entry(zip, "data.bin");
    ASSERT_TRUE(got) << c.method << ": " << got.error();
    // Compared inside EXPECT_TRUE so that a mismatch does not print half a megabyte of content.
    EXPECT_TRUE(*got == content) << c.method;
  }
  auto z = read_entry(raw_zip({zstd_entry("data.bin", content)}), "data.bin");
  ASSERT_TRUE(z) << "zstd: " << z.error();
  EXPECT_TRUE(*z == content);
}

TEST(Zip, FaultsGiveTheReadersText) {
  TempDir dir;
  write_file(dir.path() / "data.bin", sample(50000));
  const std::string deflated = archive_with(dir, "zip -q -9 out.zip data.bin");
  const std::string d64 = archive_with(dir, "7zz a -tzip -mm=Deflate64 out.zip data.bin");
  RawEntry bad_crc = stored("data.bin", "hello");
  bad_crc.crc ^= 1;
  // Both headers get the same flipped bit, so they still agree with each other and only the
  // decompressed data contradicts them. The central header is searched from the end, where a
  // chance match in compressed data cannot come first.
  std::string d64_bad_crc = d64;
  d64_bad_crc[14] ^= 1;                            // local header CRC
  d64_bad_crc[d64.rfind("PK\x01\x02") + 16] ^= 1;  // central directory CRC

  struct Case {
    const char* what;
    std::string zip;
    const char* name;
    std::string error;  // prefix of the error text
  };
  const Case cases[] = {
      {"not a zip", "just some text, certainly not an archive", "data.bin",
       "open: Unrecognized archive format"},
      {"empty", "", "data.bin", "open: "},
      {"truncated", deflated.substr(0, deflated.size() / 2), "data.bin", "open: "},
      {"wrong crc", raw_zip({bad_crc}), "data.bin", "ZIP bad CRC"},
      {"wrong crc, Deflate64", d64_bad_crc, "data.bin", "ZIP bad CRC"},
      {"nested name", raw_zip({stored("dir/data.bin", "x")}), "data.bin", kNotFound},
      {"name with slash", raw_zip({stored("data.bin", "x")}), "/data.bin", kNotFound},
      {"case differs", raw_zip({stored("Data.bin", "x")}), "data.bin", kNotFound},
  };
  for (const Case& c : cases) {
    auto got = read_entry(c.zip, c.name);
    ASSERT_FALSE(got) << c.what;
    // Only the prefix is compared: for the empty and truncated archives, "open: " requires that
    // opening fails but leaves the reader's wording free.
    EXPECT_EQ(got.error().substr(0, c.error.size()), c.error) << c.what << ": " << got.error();
  }
}

TEST(Zip, DecompressionIsBounded) {
  TempDir dir;
  write_file(dir.path() / "data.bin", sample(2 << 20));
  const std::string limit_text = "decompressed size exceeds the limit of 1048576 bytes";
  // Headers that state the true size fail at once; headers that understate it fail while reading.
  for (const char* command : {"zip -q -9 out.zip data.bin", "7zz a -tzip -mm=Deflate64 out.zip data.bin"}) {
    const std::string zip = archive_with(dir, command);
    // The content is 2,097,152 bytes, twice the limit. A stated size of 1000 passes any check of
    // the headers, so that case succeeds only if the output itself is counted.
    for (const std::string& z : {zip, raw::understated(zip, 1000)}) {
      auto got = read_entry(z, "data.bin", 1 << 20);
      ASSERT_FALSE(got) << command;
      EXPECT_EQ(got.error(), limit_text) << command;
    }
  }

  // A zstd bomb whose headers understate its size: 300 MiB of zeros in about 30 KiB. (Container
  // verification tests the default bound with the same bomb.)
  auto got = read_entry(raw_zip({raw::zstd_bomb("component.wasm", 300, 1000)}), "component.wasm", 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), limit_text);
  // Stated sizes beyond the bound fail before anything is decompressed.
  auto stated = read_entry(raw_zip({raw::zstd_bomb("big", 300, 300ull << 20)}), "big");
  ASSERT_FALSE(stated);
  EXPECT_EQ(stated.error(), "decompressed size exceeds the limit of 268435456 bytes");
}

// Callers tell the bound from other failures by its kind: a sink that fails with the bound's very
// text is still the sink's failure.
TEST(Zip, TheBoundIsAKindOfFailure) {
  TempDir dir;
  write_file(dir.path() / "data.bin", sample(2 << 20));
  const std::string limit_text = "decompressed size exceeds the limit of 1048576 bytes";
  std::vector<std::pair<std::string, std::string>> zips;  // what, archive of one entry
  for (const char* command : {"zip -q -9 out.zip data.bin", "7zz a -tzip -mm=Deflate64 out.zip data.bin"}) {
    const std::string zip = archive_with(dir, command);
    zips.emplace_back(command, zip);
    zips.emplace_back(std::string(command) + ", size understated", raw::understated(zip, 1000));
  }
  zips.emplace_back("zstd bomb", raw_zip({raw::zstd_bomb("data.bin", 300, 1000)}));
  const Sink discard = [](std::string_view) { return Status(); };
  const Sink refuse = [&](std::string_view) -> Status { return err(limit_text); };
  for (const auto& [what, zip] : zips) {
    auto a = Archive::open(zip);
    ASSERT_TRUE(a) << what << ": " << a.error();
    const Entry* e = a->find("data.bin");
    ASSERT_TRUE(e) << what;
    auto bounded = a->read_to(*e, discard, 1 << 20);
    ASSERT_FALSE(bounded) << what;
    EXPECT_EQ(bounded.error().kind, ReadError::Kind::TooLarge) << what;
    EXPECT_EQ(bounded.error().limit, 1u << 20) << what;
    EXPECT_EQ(bounded.error().message(), limit_text) << what;
    // Read with the default bound, which the 2 MiB entries do not reach. The 300 MiB bomb would
    // pass it, but the sink fails on its first piece, long before that.
    auto refused = a->read_to(*e, refuse);
    ASSERT_FALSE(refused) << what;
    EXPECT_EQ(refused.error().kind, ReadError::Kind::Other) << what;
    EXPECT_EQ(refused.error().message(), limit_text) << what;
  }
}

TEST(Zip, NamesAndOrderOfReads) {
  // UTF-8 names stay readable whatever the process locale.
  const std::string zip = raw_zip({stored("ñame.txt", "one"), stored("b", "two"), stored("dir/c", "three")});
  auto a = Archive::open(zip);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->entries().size(), 3u);
  EXPECT_EQ(a->entries()[0].name, "ñame.txt");
  const char* want[] = {"one", "two", "three"};
  // Goes back from 2 to 0, forward to 1, repeats 1 and moves on to 2, so a read may not depend on
  // which entry was read before.
  for (std::size_t i : {2u, 0u, 1u, 1u, 2u}) {
    auto got = a->read(a->entries()[i]);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want[i]);
  }
}

TEST(Zip, WriterOutputReadsBack) {
  // The empty entry covers the writer's path that sends no data after the header.
  const std::vector<NewEntry> entries = {
      {"component.wasm", sample(100000)}, {"manifest.json", "{}"}, {"e", ""}};
  for (Method m : {Method::Stored, Method::Deflate}) {
    auto zip = write(entries, m);
    ASSERT_TRUE(zip) << zip.error();
    for (const NewEntry& e : entries) {
      auto got = read_entry(*zip, e.name);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(*got == e.data);
    }
  }
}

TEST(Deflate64, RefusesBrokenStreams) {
  // 0x07 sets the final-block bit and block type 3, which is reserved. The stored blocks state
  // length 5, whose complement is 0xFFFA: one has zeros there, the other is correct but lacks its
  // five bytes. The explicit length 5 keeps the zero bytes, at which a plain literal would end.
  const std::pair<std::string, const char*> cases[] = {
      {"", "deflate64: unexpected end of data"},
      {"\x07", "deflate64: invalid block type"},
      {std::string("\x01\x05\x00\x00\x00", 5),
       "deflate64: stored block length does not match its complement"},
      {std::string("\x01\x05\x00\xfa\xff", 5), "deflate64: unexpected end of data"},
  };
  for (const auto& [raw, text] : cases) {
    auto got = inflate64(raw);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), text);
  }
  // The standard check value for this CRC, taken over the nine digits.
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
}

}  // namespace
}  // namespace pexa::zip
