#include "wasm/compile_cache.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "common/files.hpp"
#include "common/memory.hpp"
#include "common/unique_fd.hpp"

namespace pexa::wasm {
namespace {

// Entry layout: magic, key and tag (each a 32-bit little-endian length and the bytes), the blob's size
// (64-bit little-endian), then the blob in pieces of kChunk bytes, each one zstd frame carrying its
// content checksum, which the decompression verifies; last the HMAC-SHA256 of all that, under the
// secret. The pieces are decompressed side by side.
constexpr std::string_view kMagic = "PXWCACH3";
constexpr size_t kMacBytes = 32;
constexpr uint64_t kMaxBlob = uint64_t{4} << 30;
constexpr int kLevel = 3;
constexpr size_t kChunk = size_t{4} << 20;
// A thread keeps its decompression buffer for the next load up to this size.
constexpr size_t kKeepBuffer = size_t{256} << 20;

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

using Mac = std::array<uint8_t, kMacBytes>;

Mac mac_of(std::string_view secret, std::string_view bytes) {
  Mac out{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(), &n);
  return out;
}

// A regular file read whole into memory that is this process's own, or nothing; never waits on a FIFO.
struct OwnBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};
std::optional<OwnBytes> read_own(const std::filesystem::path& path, uint64_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes)
    return std::nullopt;
  OwnBytes out;
  out.data.reset(new char[static_cast<size_t>(st.st_size) + 1]);  // left uninitialised: the read fills it
  memory::prefault(out.data.get(), static_cast<size_t>(st.st_size));
  const size_t want = static_cast<size_t>(st.st_size);
  while (true) {
    // One byte more than stated: a file that grew meanwhile is not taken for whole.
    ssize_t n = ::read(fd.get(), out.data.get() + out.size, want + 1 - out.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.size += static_cast<size_t>(n);
    if (out.size > want) return std::nullopt;
  }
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

// The thread's decompression buffer: anonymous memory, huge pages where the system gives them, kept
// between loads so that its pages are faulted in once.
struct Buffer {
  uint8_t* data = nullptr;
  size_t capacity = 0;
};
thread_local Buffer t_spare;

void release(uint8_t* data, size_t capacity) {
  if (data) ::munmap(data, capacity);
}

std::optional<Buffer> buffer_of(size_t size) {
  if (t_spare.data && t_spare.capacity >= size) return std::exchange(t_spare, Buffer{});
  constexpr size_t kHuge = size_t{2} << 20;
  size_t capacity = std::max<size_t>((size + kHuge - 1) / kHuge * kHuge, kHuge);
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  memory::prefault(p, size);
  return Buffer{static_cast<uint8_t*>(p), capacity};
}

void give_back(uint8_t* data, size_t capacity) {
  if (!data) return;
  if (capacity > kKeepBuffer || (t_spare.data && t_spare.capacity >= capacity)) return release(data, capacity);
  release(t_spare.data, t_spare.capacity);
  t_spare = Buffer{data, capacity};
}

}  // namespace

CacheBlob::CacheBlob(CacheBlob&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

CacheBlob& CacheBlob::operator=(CacheBlob&& o) noexcept {
  if (this != &o) {
    give_back(data_, capacity_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

CacheBlob::~CacheBlob() { give_back(data_, capacity_); }

std::optional<CacheBlob> parse_cache_entry(std::string_view file, std::string_view key, std::string_view tag) {
  Cursor c(file);
  std::string_view magic, k, t;
  uint32_t klen, tlen;
  uint64_t size;
  if (!c.take(kMagic.size(), magic) || magic != kMagic) return std::nullopt;
  if (!c.le(klen) || !c.take(klen, k) || k != key) return std::nullopt;
  if (!c.le(tlen) || !c.take(tlen, t) || t != tag) return std::nullopt;
  if (!c.le(size) || size > kMaxBlob) return std::nullopt;
  // The frames: each with its checksum, each kChunk bytes of the blob but the last.
  struct Piece {
    std::string_view frame;
    size_t at;
  };
  std::vector<Piece> pieces;
  std::string_view rest = c.rest();
  size_t at = 0;
  while (!rest.empty()) {
    size_t n = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(n)) return std::nullopt;
    std::string_view frame = rest.substr(0, n);
    rest.remove_prefix(n);
    // The frame header's descriptor (after the 4-byte magic number) says whether a checksum follows.
    constexpr uint8_t kChecksumFlag = 0x04;
    unsigned long long content = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (frame.size() < 5 || !(static_cast<uint8_t>(frame[4]) & kChecksumFlag) ||
        content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN || content > size - at ||
        (content != kChunk && content != size - at)) {
      return std::nullopt;
    }
    pieces.push_back({frame, at});
    at += content;
  }
  if (at != size || (size > 0 && pieces.empty())) return std::nullopt;
  CacheBlob blob;
  if (size > 0) {
    auto buffer = buffer_of(size);
    if (!buffer) return std::nullopt;
    blob.data_ = buffer->data;
    blob.capacity_ = buffer->capacity;
    std::atomic<bool> ok{true};
    auto inflate = [&](size_t first, size_t step) {
      for (size_t i = first; i < pieces.size() && ok; i += step) {
        const Piece& p = pieces[i];
        size_t want = std::min(kChunk, size - p.at);
        size_t n = ZSTD_decompress(blob.data_ + p.at, want, p.frame.data(), p.frame.size());  // checks the checksum
        if (ZSTD_isError(n) || n != want) ok = false;
      }
    };
    const size_t workers = std::min<size_t>(pieces.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w) {
      try {
        threads.emplace_back(inflate, w, workers);
      } catch (const std::system_error&) {
        inflate(w, workers);  // no thread to spare: this one does that share too
      }
    }
    inflate(0, workers);
    for (auto& t : threads) t.join();
    if (!ok) return std::nullopt;
  }
  blob.size_ = size;
  return blob;
}

CompileCache::CompileCache(std::filesystem::path dir, std::string tag, std::string secret)
    : dir_(std::move(dir)), tag_(std::move(tag)), secret_(std::move(secret)) {}

pexa::Result<std::string> CompileCache::load_secret(const std::filesystem::path& file) {
  auto sound = [&]() -> std::optional<std::string> {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kSecretBytes))
      return std::nullopt;
    std::string secret(kSecretBytes, '\0');
    if (::read(fd.get(), secret.data(), kSecretBytes) != static_cast<ssize_t>(kSecretBytes)) return std::nullopt;
    return secret;
  };
  if (auto secret = sound()) return *secret;

  std::string secret(kSecretBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(kSecretBytes)) != 1)
    return pexa::err(std::string("no random source for the cache secret"));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::string tmp = file.string() + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // owner-only from its creation
  if (!fd) return pexa::err(files::display(file) + ": " + files::os_error(errno));
  pexa::Status written = files::write_all(fd.get(), secret);
  if (written && ::fsync(fd.get()) != 0) written = pexa::err(files::os_error(errno));
  fd.reset();
  if (written) {
    // A secret that another process put in place meanwhile wins: both then use the same one.
    if (::link(tmp.c_str(), file.c_str()) != 0) {
      if (auto theirs = sound()) {
        ::unlink(tmp.c_str());
        return *theirs;
      }
      // What stands there is no sound secret (another owner, readable by others, a link): replaced.
      if (::rename(tmp.c_str(), file.c_str()) != 0) written = pexa::err(files::os_error(errno));
    }
  }
  ::unlink(tmp.c_str());
  if (!written) return pexa::err(files::display(file) + ": " + written.error());
  return secret;
}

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

std::optional<CacheBlob> CompileCache::load(std::string_view key) const {
  std::filesystem::path path = entry_path(key);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto file = read_own(path, kMaxBlob + (size_t{1} << 20));
  if (!file) return std::nullopt;
  std::optional<CacheBlob> blob;
  // Checked before anything of it is looked at: an entry this user's programs did not store is no code.
  const std::string_view entry = file->view();
  if (entry.size() >= kMacBytes) {
    const std::string_view body = entry.substr(0, entry.size() - kMacBytes);
    const Mac mac = mac_of(secret_, body);
    if (CRYPTO_memcmp(mac.data(), entry.data() + body.size(), kMacBytes) == 0)
      blob = parse_cache_entry(body, key, tag_);
  }
  if (!blob) std::filesystem::remove(path, ec);  // damaged or changed: never loaded; the next store rewrites it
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
  put_le(out, static_cast<uint64_t>(blob.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return pexa::err("zstd: out of memory");
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  size_t at = 0;
  do {
    size_t chunk = std::min(kChunk, blob.size() - at);
    size_t header = out.size();
    out.resize(header + ZSTD_compressBound(chunk));
    size_t n = ZSTD_compress2(cctx, out.data() + header, out.size() - header, blob.data() + at, chunk);
    if (ZSTD_isError(n)) {
      ZSTD_freeCCtx(cctx);
      return pexa::err(std::string("zstd: ") + ZSTD_getErrorName(n));
    }
    out.resize(header + n);
    at += chunk;
  } while (at < blob.size());
  ZSTD_freeCCtx(cctx);
  const Mac mac = mac_of(secret_, out);
  out.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return files::replace(entry_path(key), out);
}

}  // namespace pexa::wasm
