// A ZIP written field by field, for methods and faults the archivers do not produce.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zip/zip.hpp"

namespace pexa::zip::raw {

struct RawEntry {
  std::string name;
  std::uint16_t method;
  std::string data;  // as stored
  std::uint32_t crc;
  std::uint64_t size;            // as the headers state it
  std::uint16_t flags = 0x0800;  // general purpose bits: UTF-8 name
  std::uint32_t unix_mode = 0;   // when set, made on Unix with this file mode (S_IFLNK | 0777: a link)
};

inline std::string raw_zip(const std::vector<RawEntry>& entries) {
  auto u16 = [](std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF), s += static_cast<char>(v >> 8 & 0xFF);
  };
  auto u32 = [&](std::string& s, std::uint32_t v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
  std::string out, cd;
  for (const RawEntry& e : entries) {
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    for (std::string* s : {&out, &cd}) {
      bool central = s == &cd;
      u32(*s, central ? 0x02014b50 : 0x04034b50);
      if (central) u16(*s, e.unix_mode ? 0x033F : 63);
      u16(*s, 63), u16(*s, e.flags), u16(*s, e.method), u16(*s, 0), u16(*s, 0x5021);
      u32(*s, e.crc), u32(*s, static_cast<std::uint32_t>(e.data.size())),
          u32(*s, static_cast<std::uint32_t>(e.size));
      u16(*s, static_cast<unsigned>(e.name.size())), u16(*s, 0);
      if (central) u16(*s, 0), u16(*s, 0), u16(*s, 0), u32(*s, e.unix_mode << 16), u32(*s, offset);
      *s += e.name;
    }
    out += e.data;
  }
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0);
  u16(out, static_cast<unsigned>(entries.size())), u16(out, static_cast<unsigned>(entries.size()));
  u32(out, static_cast<std::uint32_t>(cd.size())), u32(out, cd_offset), u16(out, 0);
  return out;
}

inline RawEntry stored(std::string name, std::string data) {
  std::uint32_t crc = crc32(data);
  std::uint64_t size = data.size();
  return {std::move(name), 0, std::move(data), crc, size};
}

// `data` as one zstd frame (ZIP method 93).
inline RawEntry zstd_entry(std::string name, const std::string& data) {
  std::string z(ZSTD_compressBound(data.size()), '\0');
  z.resize(ZSTD_compress(z.data(), z.size(), data.data(), data.size(), 3));
  return {std::move(name), 93, z, crc32(data), data.size()};
}

// An entry whose headers state `stated` bytes but which holds `mib` MiB of zeros, as zstd frames.
inline RawEntry zstd_bomb(std::string name, int mib, std::uint64_t stated) {
  const std::string zeros(1 << 20, '\0');
  std::string frame(ZSTD_compressBound(zeros.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 3));
  std::string data;
  for (int i = 0; i < mib; ++i) data += frame;
  return {std::move(name), 93, std::move(data), 0, stated};
}

// `zip` with the decompressed size in every local and central header replaced by `stated`.
inline std::string understated(std::string zip, std::uint32_t stated) {
  std::string size;
  for (int i = 0; i < 4; ++i) size += static_cast<char>(stated >> (8 * i) & 0xFF);
  for (auto [sig, at] : {std::pair<std::string, std::size_t>{"PK\x03\x04", 22}, {"PK\x01\x02", 24}})
    for (std::size_t p = zip.find(sig); p != std::string::npos; p = zip.find(sig, p + 4))
      zip.replace(p + at, 4, size);
  return zip;
}

}  // namespace pexa::zip::raw
