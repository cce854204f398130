/*
 * Answers page requests from the compiled-in assets. serve() has resolve() pick an entry by trying
 * candidate keys through find(), unpacks it with brotli_decompress() and labels it with
 * content_type_for(). The store only views its entries through a span, so they must outlive it and
 * the pointers that find() and resolve() hand out.
 */
#include "platform/page_assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace orbitfolio::platform {

const PackedAsset* AssetStore::find(std::string_view key) const {
  for (const auto& asset : assets_) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

const PackedAsset* AssetStore::resolve(std::string_view request_path) const {
  std::string path(request_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // Keys start with "/", so it is put back on each candidate. "/about" tries "/about",
  // "/about.html", "/about/index.html", then "/index.html"; through that last one an unknown path
  // gets the page, not an error.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (const auto* asset = find("/" + candidate)) return asset;
  }
  return nullptr;
}

Result<ServedAsset> AssetStore::serve(std::string_view request_path) const {
  const auto* asset = resolve(request_path);
  if (asset == nullptr) return Error{"not found: " + std::string(request_path)};
  auto body = brotli_decompress(asset->brotli);
  if (!body) return Error{"cannot decompress " + std::string(asset->key) + ": " + body.error()};
  // The type follows the key found, not the request: "/about" answered from "/about.html" must be
  // text/html.
  return ServedAsset{std::string(asset->key), std::string(content_type_for(asset->key)),
                     std::move(body).value()};
}

Result<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return Error{"Brotli decoder cannot be created"};

  std::string out;
  std::array<uint8_t, 16384> chunk{};
  size_t available_in = compressed.size();
  const uint8_t* next_in = compressed.data();
  for (;;) {
    size_t available_out = chunk.size();
    uint8_t* next_out = chunk.data();
    const auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                      &next_out, nullptr);
    // Must come before the status is acted on, since the last bytes can arrive together with
    // SUCCESS. With 9152 of 16384 bytes still free, 7232 are appended.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (status) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return Error{"Brotli data continues after the end of the stream"};
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // All input was offered at the first call, so a wish for more means a cut-off stream; empty
      // input ends here too.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Error{"Brotli data is truncated"};
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return Error{std::string("Brotli data is corrupt: ") +
                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))};
    }
  }
}

std::string_view content_type_for(std::string_view name) {
  static constexpr struct {
    std::string_view extension;
    std::string_view type;
  } kTypes[] = {
      {".html", "text/html"},   {".htm", "text/html"},         {".js", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".ico", "image/x-icon"},      {".txt", "text/plain"},
      {".woff2", "font/woff2"},
  };
  for (const auto& entry : kTypes) {
    // The size check keeps the subtraction from wrapping on names shorter than the extension. Case
    // counts: "A.PNG" matches nothing.
    if (name.size() >= entry.extension.size() &&
        name.substr(name.size() - entry.extension.size()) == entry.extension) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace orbitfolio::platform
