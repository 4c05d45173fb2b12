#include "zip/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/testing/child_io.hpp"
#include "common/testing/temp_dir.hpp"
#include "zip/copy_turn.hpp"
#include "zip/tests/raw_zip.hpp"

namespace pexa::zip {
namespace {

using pexa::testing::slurp;
using pexa::testing::TempDir;
using pexa::testing::tree;
using raw::raw_zip;
using raw::stored;

TEST(EntryNames, ResolvedInsideTheTarget) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"../x", std::nullopt},
      {"/etc/x", "etc/x"},
      {"a/../../x", std::nullopt},
      {"a/../b", "b"},
      {"a\\b", "a/b"},
      {"..\\x", std::nullopt},
      {"\\\\server\\share\\x", "server/share/x"},
      {"C:\\Windows\\x", "Windows/x"},
      {"c:/x", "x"},
      {"a/C:/x", std::nullopt},  // a drive after a taken component
      {"./a/./b", "a/b"},
      {"a//b", "a/b"},
      {"docs/", "docs"},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a/..", std::nullopt},  // nothing left
      {"/", std::nullopt},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"ünï/cødé", "ünï/cødé"},
  };
  for (const auto& [name, want] : cases) {
    auto got = entry_path(name);
    if (want)
      EXPECT_EQ(got, std::optional<fs::path>(*want)) << name;
    else
      EXPECT_EQ(got, std::nullopt) << name;
  }
}

TEST(EntryNames, Utf8ElseCodePage437) {
  EXPECT_EQ(decode_entry_name("plain.txt"), "plain.txt");
  EXPECT_EQ(decode_entry_name("ñame"), "ñame");  // valid UTF-8 stays
  EXPECT_EQ(decode_entry_name("\x82t\x8a.txt"), "étè.txt");
  EXPECT_EQ(decode_entry_name("\x80\x9b\xe1\xff"), "Ç¢ß\u00a0");
  EXPECT_EQ(decode_entry_name("\xb0\xdb\xfe"), "░█■");
}

// Unpacks into <tmp>/out and checks that nothing else appeared beside it.
struct Unpacked {
  Status status;
  std::map<std::string, std::string> files;
};
Unpacked unpack(const TempDir& tmp, const std::string& zip_bytes, const ExtractLimits& limits = {}) {
  fs::remove_all(tmp.path() / "out");
  fs::remove(tmp.path() / "in.qac");
  tmp.write("in.qac", zip_bytes);
  fs::create_directories(tmp.path() / "out");
  Unpacked u{extract(tmp.path() / "in.qac", tmp.path() / "out", limits), {}};
  u.files = tree(tmp.path() / "out");
  std::map<std::string, std::string> beside = tree(tmp.path());
  for (auto it = beside.begin(); it != beside.end();) {
    if (it->first == "in.qac" || it->first == "out" || it->first.rfind("out/", 0) == 0)
      it = beside.erase(it);
    else
      ++it;
  }
  EXPECT_TRUE(beside.empty()) << "written outside the target: " << beside.begin()->first;
  return u;
}

TEST(Extract, NamesFoldersCodePageAndLinks) {
  TempDir tmp{"pexa-unpack"};
  auto cp437 = stored("caf\x82.txt", "coffee");
  cp437.flags = 0;  // no UTF-8 flag: the name is code page 437
  auto link = stored("link", "/etc/passwd");
  link.unix_mode = 0120777;  // a symbolic link: its data is the target
  auto link_up = stored("up", "../../outside");
  link_up.unix_mode = 0120777;
  const auto u = unpack(tmp, raw_zip({
                                 stored("docs/", ""),
                                 stored("deep/er/file.txt", "nested without folder entries"),
                                 stored("../escape.txt", "no"),
                                 stored("/abs/x", "rooted"),
                                 stored("a/../../x", "no"),
                                 stored("a/../b", "climbed back"),
                                 stored("win\\path.txt", "backslashes"),
                                 stored(std::string("nul\0x", 5), "no"),
                                 stored("./dot/./x", "dots"),
                                 stored("ünï.txt", "utf-8"),
                                 cp437,
                                 link,
                                 link_up,
                                 stored("dup", "first"),
                                 stored("dup", "second"),
                             }));
  ASSERT_TRUE(u.status) << u.status.error();
  const std::map<std::string, std::string> want = {
      {"docs", "/"},
      {"deep", "/"},
      {"deep/er", "/"},
      {"deep/er/file.txt", "nested without folder entries"},
      {"abs", "/"},
      {"abs/x", "rooted"},
      {"b", "climbed back"},
      {"win", "/"},
      {"win/path.txt", "backslashes"},
      {"dot", "/"},
      {"dot/x", "dots"},
      {"ünï.txt", "utf-8"},
      {"café.txt", "coffee"},
      {"link", "/etc/passwd"},
      {"up", "../../outside"},
      {"dup", "second"},
  };
  EXPECT_EQ(u.files, want);
  struct stat st {};
  ASSERT_EQ(::lstat((tmp.path() / "out" / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A name that could forge a line of the package hash, or show as another name, fails the whole unpack
// before anything of its entry is written; names that are merely unusual still unpack.
TEST(Extract, NamesWithControlOrBidiCharactersFailTheUnpack) {
  const std::pair<std::string, std::string> refused[] = {
      {"a:0123\nb", "a:0123\\u{A}b"},
      {"tab\there", "tab\\u{9}here"},
      {"cr\r", "cr\\u{D}"},
      {"del\x7f", "del\\u{7F}"},
      {"c1\u0085x", "c1\\u{85}x"},
      {"docs/evil\u202Etxt.exe", "docs/evil\\u{202E}txt.exe"},
      {"iso\u2066late", "iso\\u{2066}late"},
      {"pdi\u2069", "pdi\\u{2069}"},
      {"lrm\u200E", "lrm\\u{200E}"},
      {"rlm\u200F", "rlm\\u{200F}"},
      {"alm\u061C", "alm\\u{61C}"},
      {"lre\u202A", "lre\\u{202A}"},
  };
  for (const auto& [name, shown] : refused) {
    TempDir tmp{"pexa-unpack-unsafe"};
    tmp.mkdir("out");
    const fs::path archive = tmp.write("a.zip", raw_zip({stored("first.txt", "1"), stored(name, "x")}));
    auto s = extract(archive, tmp.path() / "out");
    ASSERT_FALSE(s) << shown;
    EXPECT_EQ(s.error(), std::string(kUnsafeEntryName) + shown);
    EXPECT_EQ(tree(tmp.path() / "out").count(name), 0u) << shown;
  }
  TempDir tmp{"pexa-unpack-unusual"};
  tmp.mkdir("out");
  const fs::path archive =
      tmp.write("a.zip", raw_zip({stored("a:b.txt", "colon"), stored("\u200Bzero-width", "z"),
                                  stored("\u00A0nbsp", "n"), stored("ok\u2028line", "ls")}));
  ASSERT_TRUE(extract(archive, tmp.path() / "out"));
  EXPECT_EQ(slurp(tmp.path() / "out/a:b.txt"), "colon");
}

TEST(Extract, FailuresCarryTheSystemsOrReadersText) {
  TempDir files{"pexa-unpack-files"};
  files.mkdir("out");
  auto missing = extract(files.path() / "nothing.qac", files.path() / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto folder = extract(files.path() / "out", files.path() / "out");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  files.write("text.qac", "this is not a zip archive");
  auto text = extract(files.path() / "text.qac", files.path() / "out");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Unrecognized archive format");
  files.write("empty.qac", "");
  EXPECT_FALSE(extract(files.path() / "empty.qac", files.path() / "out"));

  // A file entry where a folder is needed, and a CRC that does not match.
  TempDir tmp{"pexa-unpack-fail"};
  auto clash = unpack(tmp, raw_zip({stored("a", "file"), stored("a/b", "below a file")}));
  ASSERT_FALSE(clash.status);
  EXPECT_EQ(clash.status.error(), "Not a directory (os error 20)");
  auto bad_crc = stored("x", "data");
  bad_crc.crc ^= 1;
  auto crc = unpack(tmp, raw_zip({bad_crc}));
  ASSERT_FALSE(crc.status);
  EXPECT_NE(crc.status.error().find("CRC"), std::string::npos) << crc.status.error();
}

// The archive is taken only as a regular file, opened without blocking (a FIFO would hold the thread),
// and read from a private copy that leaves nothing behind in the target.
TEST(Extract, TakesRegularFilesOnlyThroughAPrivateCopy) {
  TempDir files{"pexa-unpack-files"};
  files.mkdir("out");
  ASSERT_EQ(::mkfifo((files.path() / "pipe.qac").c_str(), 0600), 0);
  for (const fs::path& source : {files.path() / "pipe.qac", fs::path("/dev/zero"), fs::path("/dev/null")}) {
    auto r = extract(source, files.path() / "out");
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error(), "not a regular file") << source;
  }
  const std::string archive = raw_zip({stored("a.txt", "alpha"), stored("d/b.txt", "beta")});
  files.write("small.qac", archive);
  ExtractLimits tight;
  tight.max_archive_size = archive.size() - 1;
  auto large = extract(files.path() / "small.qac", files.path() / "out", tight);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "archive is larger than " + std::to_string(archive.size() - 1) + " bytes");
  EXPECT_TRUE(fs::is_empty(files.path() / "out"));

  tight.max_archive_size = archive.size();
  ASSERT_TRUE(extract(files.path() / "small.qac", files.path() / "out", tight));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(files.path() / "out"))
    names.push_back(fs::relative(e.path(), files.path() / "out").string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "d", "d/b.txt"}));
  EXPECT_EQ(slurp(files.path() / "out/d/b.txt"), "beta");
}

// Only a few copies of archives run at once: with every turn taken, an extraction of an archive waits
// for one. A file that does not end as a ZIP archive does is refused without a copy, so without a turn.
TEST(Extract, CopiesOnlyWhatEndsAsAZipArchiveAFewAtATime) {
  TempDir tmp{"pexa-unpack-turns"};
  tmp.write("a.qac", raw_zip({stored("a.txt", "alpha")}));
  tmp.write("no-end.qac", std::string(4096, 'x'));
  std::vector<std::optional<CopyTurn>> turns(CopyTurn::kConcurrent);
  for (auto& turn : turns) turn.emplace();
  // Extracts `file` on a thread of its own while the test holds every turn; answers whether it came to
  // wait for a turn, then lets it finish.
  auto waited_for_a_turn = [&](const std::string& file, Status& out) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = extract(tmp.path() / file, tmp.path() / (file + ".out"));
      done = true;
    });
    while (!done && CopyTurn::waiting() == 0) std::this_thread::yield();
    const bool waited = !done;
    turns.front().reset();
    t.join();
    turns.front().emplace();
    return waited;
  };
  Status refused, extracted;
  EXPECT_FALSE(waited_for_a_turn("no-end.qac", refused)) << "a file that is no ZIP archive was to be copied";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unrecognized archive format");
  EXPECT_TRUE(waited_for_a_turn("a.qac", extracted)) << "a copy ran beside " << CopyTurn::kConcurrent << " others";
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(slurp(tmp.path() / "a.qac.out/a.txt"), "alpha");
}

TEST(Extract, Bounded) {
  TempDir tmp{"pexa-unpack-bounds"};
  // Many tiny entries: refused before anything is written.
  std::vector<raw::RawEntry> many;
  for (int i = 0; i < 100000; ++i) many.push_back(stored("f/" + std::to_string(i), ""));
  auto lots = unpack(tmp, raw_zip(many));
  ASSERT_FALSE(lots.status);
  EXPECT_EQ(lots.status.error(), "archive holds 100000 entries, more than the limit of 20000");
  EXPECT_TRUE(lots.files.empty());

  // A zip bomb whose headers understate its size: stopped at the entry bound.
  ExtractLimits small;
  small.max_entry_size = 1 << 20;
  auto bomb = unpack(tmp, raw_zip({raw::zstd_bomb("bomb.bin", 300, 1000)}), small);
  ASSERT_FALSE(bomb.status);
  EXPECT_EQ(bomb.status.error(), "bomb.bin: decompressed size exceeds the limit of 1048576 bytes");
  EXPECT_LE(fs::file_size(tmp.path() / "out" / "bomb.bin"), 1u << 20);

  // Deflate64 entries (our own decoder) each within their bound, whose headers understate their
  // sizes, that together pass the total: stopped at the total.
  ExtractLimits total;
  total.max_total_size = 3 << 20;
  TempDir src{"pexa-unpack-src"};
  for (int i = 0; i < 5; ++i) src.write("part" + std::to_string(i), std::string(1 << 20, 'x'));
  ASSERT_EQ(
      std::system(("cd '" + src.path().string() + "' && 7zz a -tzip -mm=Deflate64 parts.zip part* >/dev/null")
                      .c_str()),
      0);
  const std::string parts = raw::understated(slurp(src.path() / "parts.zip"), 10);
  auto sum = unpack(tmp, parts, total);
  ASSERT_FALSE(sum.status);
  EXPECT_EQ(sum.status.error(), "unpacked size exceeds the limit of 3145728 bytes");
  std::uintmax_t written = 0;
  for (const auto& [name, content] : sum.files) written += content.size();
  EXPECT_LE(written, 3u << 20);

  // Stated sizes beyond the total fail before anything is written.
  auto stated = unpack(
      tmp, raw_zip({raw::zstd_bomb("big", 1, 600ull << 20), raw::zstd_bomb("bigger", 1, 600ull << 20)}));
  ASSERT_FALSE(stated.status);
  EXPECT_EQ(stated.status.error(), "unpacked size exceeds the limit of 1073741824 bytes");
  EXPECT_TRUE(stated.files.empty());
}

// An entry past its bound fails the unpack naming the entry, whichever decoder meets the bound and
// whether the headers state the size or understate it.
TEST(Extract, EntryBoundNamesTheEntryWhateverTheDecoder) {
  TempDir src{"pexa-unpack-src"};
  src.write("big 2.bin", std::string(2 << 20, 'x'));
  ASSERT_EQ(std::system(("cd '" + src.path().string() +
                         "' && 7zz a -tzip -mm=Deflate64 d64.zip 'big 2.bin' >/dev/null")
                            .c_str()),
            0);
  const std::string deflate64 = slurp(src.path() / "d64.zip");
  struct Case {
    const char* what;
    std::string zip;
    std::string name;
  };
  const Case cases[] = {
      {"zstd, size stated", raw_zip({raw::zstd_bomb("a/2 MiB.bin", 2, 2 << 20)}), "a/2 MiB.bin"},
      {"zstd, size understated", raw_zip({raw::zstd_bomb("1048576", 2, 1000)}), "1048576"},
      {"Deflate64, size stated", deflate64, "big 2.bin"},
      {"Deflate64, size understated", raw::understated(deflate64, 1000), "big 2.bin"},
  };
  TempDir tmp{"pexa-unpack-entry-bound"};
  ExtractLimits limits;
  limits.max_entry_size = 1 << 20;
  for (const Case& c : cases) {
    auto u = unpack(tmp, c.zip, limits);
    ASSERT_FALSE(u.status) << c.what;
    EXPECT_EQ(u.status.error(), c.name + ": decompressed size exceeds the limit of 1048576 bytes") << c.what;
  }
}

}  // namespace
}  // namespace pexa::zip
