// Deflate64 decoder: deflate with a 64 KiB window, length code 285 taking 16 extra bits (base 3)
// and distance codes 30 and 31. Output goes to the sink in pieces of about 1 MiB; the last 64 KiB
// stay behind as the window.
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "zip/zip.hpp"

namespace pexa::zip {

namespace {

// Turns a raw Deflate64 stream into bytes for a sink and computes CRC-32 checksums. run() reads
// block headers; a block is copied as stored bytes or decoded with Huffman tables, fixed or sent
// in the block, that build() makes and codes() consumes. All blocks append to one buffer, which is
// both pending output and the window that distances reach into. room() must be asked before output
// is added, since it enforces the limit and flushes. Decoding steps return an error text or null,
// while overrun, limit and sink failures are also kept in flags that run() checks after each
// block.
constexpr int kMaxBits = 15;
constexpr int kMaxLitLen = 286;  // 0..285 used; 286, 287 exist in the fixed code only
constexpr int kMaxDist = 32;

// Indexed by length symbol minus 257. Symbol 265 gives index 8: base 11 and one extra bit, so
// length 11 or 12.
constexpr std::array<std::uint16_t, 29> kLenBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                    15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

constexpr int kFastBits = 9;

// The farthest a distance reaches back (base 49153 plus 14 extra bits), and when output is handed on.
constexpr std::size_t kWindow = 65536;
// At this size a literal triggers a flush of exactly 1 MiB, as 64 KiB is kept.
constexpr std::size_t kFlushAt = (1u << 20) + kWindow;

// One canonical code: count[len] is how many symbols have that length, symbol lists them by length
// and then by value. Codes longer than kFastBits are found through these two arrays alone.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, 288> symbol{};
  // Codes of up to kFastBits bits, indexed by the next input bits: symbol << 4 | length (0: none).
  std::array<std::uint16_t, 1 << kFastBits> fast{};
};

// Canonical code from code lengths. Returns <0 for an over-subscribed set, >0 for an incomplete one.
int build(Huffman& h, const std::uint8_t* lengths, int n) {
  // Lengths must lie in 0..15, as they index count directly; 0 marks an unused symbol.
  h.count.fill(0);
  for (int s = 0; s < n; ++s) h.count[lengths[s]]++;
  // A set without codes passes as complete, so a block that uses no distances may leave them out.
  // Decoding with such a freshly made table yields -2.
  if (h.count[0] == n) return 0;
  // Counts the codes still free at each length. Lengths 1, 2, 2 leave 1 after the first length and
  // 0 after the second: complete.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return left;
  }
  std::array<std::uint16_t, kMaxBits + 1> offs{};
  for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);

  // Canonical codes, bit-reversed as they arrive in the stream.
  h.fast.fill(0);
  std::array<unsigned, kMaxBits + 2> next{};
  unsigned code = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    // The factor (len > 1) keeps unused symbols, counted at length 0, out of the code values.
    // Lengths 1, 2, 2 get codes 0, 10 and 11.
    code = (code + h.count[len - 1] * (len > 1)) << 1;
    next[len] = code;
  }
  for (int s = 0; s < n; ++s) {
    int len = lengths[s];
    if (len == 0) continue;
    unsigned c = next[len]++;
    if (len > kFastBits) continue;
    unsigned rev = 0;
    for (int i = 0; i < len; ++i) rev |= ((c >> i) & 1u) << (len - 1 - i);
    // A short code fills every slot whose low bits match it. Code 10 of length 2 reverses to 01
    // and fills slots 1, 5, 9 and so on, 128 of the 512.
    for (unsigned fill = rev; fill < (1u << kFastBits); fill += 1u << len)
      h.fast[fill] = static_cast<std::uint16_t>(s << 4 | len);
  }
  return left;
}

// Decoder for a single stream. It keeps a view of the input and a reference to the sink, so both
// must outlive it.
class Inflater {
 public:
  Inflater(std::string_view in, const Sink& sink, std::uint64_t limit)
      : in_(in), sink_(sink), limit_(limit) {}

  Result<void, ReadError> run() {
    bool last = false;
    while (!last) {
      last = bits(1) == 1;
      int type = static_cast<int>(bits(2));
      const char* e = nullptr;
      if (type == 0) {
        e = stored();
      } else if (type == 1) {
        e = fixed();
      } else if (type == 2) {
        e = dynamic();
      } else {
        e = "invalid block type";
      }
      if (!e && overrun_) e = "unexpected end of data";
      // The flags go before the text: when room() refused, e is only kStopped, which must not
      // reach the caller.
      if (sink_failed_) return err(ReadError::other(std::move(sink_msg_)));
      if (too_big_) return err(ReadError::too_large(limit_));
      if (e) return err(ReadError::other(std::string("deflate64: ") + e));
    }
    // The window is no longer needed after the last block, so the rest goes out too. A stream with
    // no output never calls the sink.
    if (auto s = flush(0); !s) return err(ReadError::other(std::move(s).error()));
    return {};
  }

 private:
  void refill() {
    // At 56 bits or fewer another byte still fits in the 64-bit buffer. Bits above bitcnt_ stay
    // zero.
    while (bitcnt_ <= 56 && pos_ < in_.size()) {
      bitbuf_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_++])) << bitcnt_;
      bitcnt_ += 8;
    }
  }

  std::uint32_t bits(int need) {
    if (bitcnt_ < need) refill();
    // A shortage yields 0 and sets overrun_, so callers may read several fields and check the flag
    // once afterwards. A need of 0 returns 0 and consumes nothing.
    if (bitcnt_ < need) {
      overrun_ = true;
      return 0;
    }
    std::uint32_t v = static_cast<std::uint32_t>(bitbuf_ & ((1ull << need) - 1));
    bitbuf_ >>= need;
    bitcnt_ -= need;
    return v;
  }

  // Returns the symbol, -1 when the input ends inside a code, or -2 when no code matches.
  int decode(const Huffman& h) {
    if (bitcnt_ < kMaxBits) refill();
    std::uint16_t e = h.fast[bitbuf_ & ((1u << kFastBits) - 1)];
    int len = e & 0xF;
    // Near the end of input the index is padded with zeros and may match a code longer than the
    // bits left; the bitwise path then reports the overrun.
    if (len != 0 && len <= bitcnt_) {
      bitbuf_ >>= len;
      bitcnt_ -= len;
      return e >> 4;
    }
    // Longer codes: one bit at a time.
    int code = 0, first = 0, index = 0;
    // first is the lowest code of this length and index its place in symbol. With lengths 1, 2, 2
    // and bits 1, 1: length 1 fails, then code 3, first 2 and index 1 select symbol[2].
    for (len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>(bits(1));
      if (overrun_) return -1;
      int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -2;
  }

  // Hands on everything but the last `keep` bytes of output.
  Status flush(std::size_t keep) {
    if (out_.size() <= keep) return {};
    const std::size_t n = out_.size() - keep;
    // The view points into out_ and ends with the erase below, so the sink must use the bytes
    // during the call. On failure the buffer and flushed_ stay unchanged.
    if (auto s = sink_(std::string_view(out_).substr(0, n)); !s) return s;
    flushed_ += n;
    out_.erase(0, n);
    return {};
  }

  // Whether `n` more output bytes fit under the limit; makes room in the buffer first.
  bool room(std::uint64_t n) {
    // flushed_ plus the buffer is the whole output so far; reaching the limit exactly is allowed.
    if (flushed_ + out_.size() + n > limit_) {
      too_big_ = true;
      return false;
    }
    if (out_.size() + n > kFlushAt) {
      // Keeping 64 KiB leaves the farthest distance, 49153 + 16383 = 65536, within the buffer.
      if (auto s = flush(kWindow); !s) {
        sink_failed_ = true;
        sink_msg_ = std::move(s).error();
        return false;
      }
    }
    return true;
  }

  const char* stored() {
    // Drop the partial byte and hand the whole bytes still buffered back to the input.
    pos_ -= static_cast<std::size_t>(bitcnt_ / 8);
    bitbuf_ = 0;
    bitcnt_ = 0;
    if (pos_ + 4 > in_.size()) return "unexpected end of data";
    auto b = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(in_[pos_ + i])); };
    unsigned len = b(0) | b(1) << 8;
    unsigned nlen = b(2) | b(3) << 8;
    // The second field is the bitwise complement of the first: length 5 needs 0xFFFA.
    if (len != (~nlen & 0xFFFF)) return "stored block length does not match its complement";
    pos_ += 4;
    if (pos_ + len > in_.size()) return "unexpected end of data";
    if (!room(len)) return kStopped;
    out_.append(in_.substr(pos_, len));
    pos_ += len;
    return nullptr;
  }

  const char* codes(const Huffman& lit, const Huffman& dist) {
    while (true) {
      int sym = decode(lit);
      if (sym < 0) return sym == -1 ? "unexpected end of data" : "invalid literal/length code";
      if (sym < 256) {
        if (!room(1)) return kStopped;
        out_ += static_cast<char>(sym);
        continue;
      }
      if (sym == 256) return nullptr;
      sym -= 257;
      // Symbols 286 and 287 can be decoded from the fixed code but have no table entry.
      if (sym >= 29) return "invalid literal/length code";
      // Symbol 285 gives 3 plus 16 bits, so lengths 3 to 65538.
      std::uint64_t len = kLenBase[sym] + bits(kLenExtra[sym]);
      int ds = decode(dist);
      if (ds < 0) return ds == -1 ? "unexpected end of data" : "invalid distance code";
      if (ds >= kMaxDist) return "invalid distance code";
      std::uint64_t d = kDistBase[ds] + bits(kDistExtra[ds]);
      if (overrun_) return "unexpected end of data";
      if (d > out_.size()) return "distance too far back";
      if (!room(len)) return kStopped;
      // Taken after room(), which may erase the front of the buffer; the pointers likewise follow
      // resize(), which may move it.
      const std::size_t at = out_.size();
      out_.resize(at + len);
      char* p = out_.data() + at;
      const char* from = p - d;
      // Without overlap one memcpy will do. Distance 2 and length 5 after "ab" must give "ababa",
      // which needs bytes just written.
      if (d >= len) {
        std::memcpy(p, from, len);
      } else {
        for (std::uint64_t i = 0; i < len; ++i) p[i] = from[i];  // overlapping: repeats the pattern
      }
    }
  }

  const char* fixed() {
    // Built once, on first use, and shared by later blocks. Symbols 286 and 287 take part because
    // the code is complete only with them.
    static const std::pair<Huffman, Huffman> tables = [] {
      std::array<std::uint8_t, 288> l{};
      int s = 0;
      for (; s < 144; ++s) l[s] = 8;
      for (; s < 256; ++s) l[s] = 9;
      for (; s < 280; ++s) l[s] = 7;
      for (; s < 288; ++s) l[s] = 8;
      std::pair<Huffman, Huffman> t;
      build(t.first, l.data(), 288);
      std::array<std::uint8_t, kMaxDist> d{};
      d.fill(5);
      build(t.second, d.data(), kMaxDist);
      return t;
    }();
    return codes(tables.first, tables.second);
  }

  const char* dynamic() {
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    int nlen = static_cast<int>(bits(5)) + 257;
    int ndist = static_cast<int>(bits(5)) + 1;
    int ncode = static_cast<int>(bits(4)) + 4;
    if (overrun_) return "unexpected end of data";
    if (nlen > kMaxLitLen || ndist > kMaxDist) return "bad code counts";
    std::array<std::uint8_t, kMaxLitLen + kMaxDist> lengths{};
    // Lengths arrive in kOrder; those not sent stay 0. The array is reused below, where at least
    // 258 entries are written, so none of these remain.
    for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(bits(3));
    Huffman lencode;
    if (build(lencode, lengths.data(), 19) != 0) return "incomplete code-length code";
    int index = 0;
    // Literal and distance lengths form one sequence, so a repeat may run from the first set into
    // the second.
    while (index < nlen + ndist) {
      int sym = decode(lencode);
      if (sym < 0) return sym == -1 ? "unexpected end of data" : "invalid code-length code";
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t len = 0;
      int rep = 0;
      // 16 repeats the previous length 3 to 6 times; 17 and 18 write 3 to 10 and 11 to 138 zeros.
      if (sym == 16) {
        if (index == 0) return "repeat with no first length";
        len = lengths[index - 1];
        rep = 3 + static_cast<int>(bits(2));
      } else if (sym == 17) {
        rep = 3 + static_cast<int>(bits(3));
      } else {
        rep = 11 + static_cast<int>(bits(7));
      }
      if (index + rep > nlen + ndist) return "too many lengths";
      while (rep--) lengths[index++] = len;
    }
    if (lengths[256] == 0) return "no end-of-block code";
    Huffman lit, dist;
    int e = build(lit, lengths.data(), nlen);
    // An incomplete code is accepted only when it has a single symbol.
    if (e < 0 || (e > 0 && nlen - lit.count[0] != 1)) return "bad literal/length code lengths";
    e = build(dist, lengths.data() + nlen, ndist);
    if (e < 0 || (e > 0 && ndist - dist.count[0] != 1)) return "bad distance code lengths";
    return codes(lit, dist);
  }

  // What a decoding step answers when `room` refused: run() tells the sink's failure from the bound.
  static constexpr const char* kStopped = "output stopped";

  std::string_view in_;
  const Sink& sink_;
  std::uint64_t limit_;
  // Bytes the sink has accepted; they are no longer in out_.
  std::uint64_t flushed_ = 0;
  bool sink_failed_ = false;
  std::size_t pos_ = 0;
  std::uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  bool overrun_ = false;
  bool too_big_ = false;
  std::string sink_msg_;
  std::string out_;
};

}  // namespace

// Inverting on entry and exit lets calls be chained: pass the result for one piece as crc for the
// next, and 0 for the first.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The limit bounds the output, not the input. The sink may already have received pieces when an
// error is returned.
Result<void, ReadError> inflate64_to(std::string_view raw, const Sink& sink, std::uint64_t limit) {
  return Inflater(raw, sink, limit).run();
}

// Collects the output in memory; on failure the partial output is dropped and only the message is
// returned.
Result<std::string> inflate64(std::string_view raw, std::uint64_t limit) {
  std::string out;
  Sink append = [&out](std::string_view piece) {
    out.append(piece);
    return Status();
  };
  if (auto s = inflate64_to(raw, append, limit); !s) return err(s.error().message());
  return out;
}

}  // namespace pexa::zip
