/*
 * Answers the web view's file requests from the compressed table built into the program.
 * load_asset reduces a request to a table path, decompresses the matching entry with brotli_decode
 * and adds the type from mime_type. Nothing is cached, so each request decompresses its file
 * again.
 */
#include "desk/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <utility>

namespace pexa::desk {

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot counts only after the last slash, so "/v1.2/app" has no extension and gets the fallback
  // type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    for (const auto& [ext, type] : kTypes)
      if (path.substr(dot) == ext) return type;
  return "application/octet-stream";
}

Result<std::string> brotli_decode(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return err("brotli: out of memory");
  std::string out;
  const auto* in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t in_left = compressed.size();
  std::array<std::uint8_t, 65536> buf;
  while (true) {
    std::uint8_t* next_out = buf.data();
    std::size_t out_left = buf.size();
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    // out_left is the unused room: if 64536 of 65536 bytes remain, 1000 are appended.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - out_left);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The first call was already given the whole input, so a request for more means the stream
    // ended early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return err("brotli: truncated stream");
    return err(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::optional<Asset> load_asset(std::string_view path) {
  // Without "?" or "#" the search gives npos and the whole path stays; "/?v=1" becomes "/".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const AssetBlob& blob : asset_table()) {
    if (blob.path != path) continue;
    auto bytes = brotli_decode(blob.brotli);
    // A stream that fails to decompress looks to the caller like a missing path.
    if (!bytes) return std::nullopt;
    return Asset{std::move(*bytes), mime_type(path)};
  }
  return std::nullopt;
}

}  // namespace pexa::desk
