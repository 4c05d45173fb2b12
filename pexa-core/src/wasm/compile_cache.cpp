#include "wasm/compile_cache.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <zstd.h>

#include <array>
#include <cstring>
#include <system_error>

#include "common/files.hpp"

namespace pexa::wasm {
namespace {

// Entry layout: magic, key and tag (each a 32-bit little-endian length and the bytes), the SHA-256 of
// the zstd frame, the blob's size (64-bit little-endian), then the blob as one zstd frame. The hash is
// checked before anything is decompressed (and covers fewer bytes than the blob would).
constexpr std::string_view kMagic = "PXWCACH1";
constexpr uint64_t kMaxBlob = uint64_t{4} << 30;
constexpr int kLevel = 3;

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  Digest out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Header numbers are little-endian whatever the machine.
template <typename U>
void put_le(std::string& out, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool take(size_t n, std::string_view& out) {
    if (n > s_.size() - pos_) return false;
    out = s_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  template <typename U>
  bool le(U& v) {
    std::string_view b;
    if (!take(sizeof(U), b)) return false;
    v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= U{static_cast<uint8_t>(b[i])} << (8 * i);
    return true;
  }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Compiled code runs to megabytes: faulting it in 4 KiB pages costs more than decompressing it.
void advise_huge_pages(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kPage = 4096;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kPage - 1);
  if (size >= (size_t{2} << 20) && end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
  }
#else
  (void)data;
  (void)size;
#endif
}

std::optional<std::vector<uint8_t>> parse_entry(std::string_view file, std::string_view key,
                                                std::string_view tag) {
  Cursor c(file);
  std::string_view magic, k, t, digest;
  uint32_t klen, tlen;
  uint64_t size;
  if (!c.take(kMagic.size(), magic) || magic != kMagic) return std::nullopt;
  if (!c.le(klen) || !c.take(klen, k) || k != key) return std::nullopt;
  if (!c.le(tlen) || !c.take(tlen, t) || t != tag) return std::nullopt;
  if (!c.take(32, digest) || !c.le(size) || size > kMaxBlob) return std::nullopt;
  std::string_view frame = c.rest();
  Digest want;
  std::memcpy(want.data(), digest.data(), 32);
  if (sha256(bytes_of(frame)) != want) return std::nullopt;
  unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN || declared != size) {
    return std::nullopt;
  }
  std::vector<uint8_t> blob;
  blob.reserve(size);
  advise_huge_pages(blob.data(), size);
  blob.resize(size);
  size_t n = ZSTD_decompress(blob.data(), blob.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != size) return std::nullopt;
  return blob;
}

}  // namespace

CompileCache::CompileCache(std::filesystem::path dir, std::string tag)
    : dir_(std::move(dir)), tag_(std::move(tag)) {}

std::filesystem::path CompileCache::entry_path(std::string_view key) const {
  Digest d = sha256(bytes_of(std::string(key) + '\n'), bytes_of(tag_));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (uint8_t b : d) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xf]);
  }
  return dir_ / (name + ".wcache");
}

std::optional<std::vector<uint8_t>> CompileCache::load(std::string_view key) const {
  std::filesystem::path path = entry_path(key);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto file = files::read(path);
  if (!file) return std::nullopt;
  auto blob = parse_entry(*file, key, tag_);
  if (!blob) std::filesystem::remove(path, ec);  // damaged: never loaded; the next store rewrites it
  return blob;
}

pexa::Status CompileCache::store(std::string_view key, std::span<const uint8_t> blob) const {
  if (blob.size() > kMaxBlob) return pexa::err("compiled code too large to cache");
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return pexa::err("cannot create " + files::display(dir_) + ": " + ec.message());
  std::string out(kMagic);
  put_le(out, static_cast<uint32_t>(key.size()));
  out += key;
  put_le(out, static_cast<uint32_t>(tag_.size()));
  out += tag_;
  size_t digest_at = out.size();
  out.append(32, '\0');
  put_le(out, static_cast<uint64_t>(blob.size()));
  size_t header = out.size();
  out.resize(header + ZSTD_compressBound(blob.size()));
  size_t n = ZSTD_compress(out.data() + header, out.size() - header, blob.data(), blob.size(), kLevel);
  if (ZSTD_isError(n)) return pexa::err(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(header + n);
  Digest d = sha256(bytes_of(std::string_view(out).substr(header)));
  std::memcpy(out.data() + digest_at, d.data(), d.size());
  return files::replace(entry_path(key), out);
}

}  // namespace pexa::wasm
