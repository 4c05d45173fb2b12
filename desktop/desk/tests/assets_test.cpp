// The front end carried inside the program: every file of ui/dist, decompressed, byte for byte.
#include "desk/assets.hpp"

#include <brotli/encode.h>

#include "desk_fixture.hpp"

namespace pexa::desk::testing {
namespace {

// Compares in both directions. Each table entry must load and equal its file in dist, and the two
// sorted path lists must match, so a file left out of the table fails as surely as a stale entry
// still in it.
TEST(Assets, TheTableHoldsEveryFileOfTheBuiltFrontEnd) {
  const fs::path dist = PEXA_UI_DIST;
  if (!fs::exists(dist / "index.html")) GTEST_SKIP() << "the web front end is not built";
  std::vector<std::string> on_disk, in_table;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) on_disk.push_back("/" + fs::relative(it->path(), dist).generic_string());
  for (const AssetBlob& blob : asset_table()) {
    in_table.emplace_back(blob.path);
    auto asset = load_asset(blob.path);
    ASSERT_TRUE(asset) << blob.path;
    // The leading slash is cut off first: joined as an absolute path, the name would replace dist
    // instead of extending it.
    EXPECT_EQ(asset->bytes, pexa::testing::slurp(dist / std::string(blob.path).substr(1))) << blob.path;
    EXPECT_LT(blob.brotli.size(), asset->bytes.size()) << blob.path;
  }
  // Directory iteration has no fixed order.
  std::sort(on_disk.begin(), on_disk.end());
  std::sort(in_table.begin(), in_table.end());
  EXPECT_EQ(in_table, on_disk);
  auto index = load_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_EQ(index->bytes, pexa::testing::slurp(dist / "index.html"));
  // Query and fragment take no part in the lookup. The climbing path finds nothing, since only
  // names in the table count.
  EXPECT_TRUE(load_asset("/index.html?x=1#y"));
  EXPECT_FALSE(load_asset("/api/version"));
  EXPECT_FALSE(load_asset("/../index.html"));
}

TEST(Assets, TypesAndDamagedStreams) {
  EXPECT_EQ(mime_type("/assets/index-abc.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("/assets/index-abc.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type("/robot-header.png"), "image/png");
  // The dot belongs to a folder, so the file has no extension and gets the fallback type.
  EXPECT_EQ(mime_type("/a.b/file"), "application/octet-stream");
  const std::string text(10000, 'q');
  std::string packed(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // In: the buffer's capacity. Out: the length written, to which the string is then cut.
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(packed.data())));
  packed.resize(size);
  EXPECT_EQ(*brotli_decode(packed), text);
  EXPECT_EQ(brotli_decode(packed.substr(0, packed.size() - 1)).error(), "brotli: truncated stream");
  EXPECT_FALSE(brotli_decode("\xff\xff\xff\xff"));
}

}  // namespace
}  // namespace pexa::desk::testing
