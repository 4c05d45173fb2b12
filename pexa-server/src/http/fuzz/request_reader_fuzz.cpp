// The daemon's request reader on arbitrary bytes, cut into arbitrary reads. Whatever arrives, it
// holds no more than its bounds allow, asks for bytes only where it has room, and every request it
// completes keeps its body within the limit it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/request_reader.hpp"

using pexa::http::RequestReader;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Input: four bytes of settings (header limit, framing limit, body limit, read sizes), then the
// bytes of the connection.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  pexa::http::ReadLimits limits;
  limits.header_limit = 64 + std::size_t(data[0]) * 64;
  limits.framing_limit = std::size_t(data[1]) * 16;
  const std::size_t body_limit = std::size_t(data[2]) * 97;
  std::uint32_t cut = data[3] | 1u;  // a small generator of read sizes
  const std::size_t bound = std::max<std::size_t>(limits.header_limit, 4096);
  data += 4;
  size -= 4;

  RequestReader reader(limits);
  reader.start();
  std::size_t at = 0;
  for (int steps = 0; steps < 100000; ++steps) {
    check(reader.held() <= bound);
    switch (reader.advance()) {
      case RequestReader::Event::kNeedMore: {
        if (at == size) return 0;
        auto room = reader.prepare();
        check(room.size() > 0);
        cut = cut * 1103515245u + 12345u;
        std::size_t n = std::min({room.size(), size - at, std::size_t(1 + (cut >> 16) % 700)});
        std::memcpy(room.data(), data + at, n);
        reader.commit(n);
        at += n;
        break;
      }
      case RequestReader::Event::kHead: {
        auto& head = reader.head();
        check(!head.path.empty());
        check(head.body().empty());
        (void)pexa::http::percent_decode(head.path);
        (void)pexa::http::parse_query(head.query);
        reader.read_body(body_limit);
        break;
      }
      case RequestReader::Event::kDone: {
        auto req = reader.take();
        check(req != nullptr);
        check(req->body().size() <= body_limit);
        reader.start();
        break;
      }
      case RequestReader::Event::kRefuse: {
        unsigned status = reader.refusal().result_int();
        check(status == 400 || status == 413 || status == 431);
        return 0;
      }
      case RequestReader::Event::kClose:
        return 0;
    }
    check(reader.body_size() <= body_limit);
  }
  return 0;
}
