#pragma once

// The page compiled into the program, stored Brotli-compressed, and how a request on the
// program's own URI scheme finds its entry. No GTK here: any thread, no shared state.

#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace orbitfolio::platform {

// One compiled-in file: its key ("/index.html") and its Brotli-compressed bytes.
struct PackedAsset {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

// What a request is answered with.
struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string body;
};

class AssetStore {
 public:
  explicit AssetStore(std::span<const PackedAsset> assets) : assets_(assets) {}

  // The entry for a key such as "/index.html"; nullptr when the store has none.
  const PackedAsset* find(std::string_view key) const;

  // The entry that answers a request path: an empty path means "index.html" and a leading "/"
  // is dropped; then the path itself, the path + ".html", the path + "/index.html" and last
  // "index.html". nullptr only when the page itself is missing.
  const PackedAsset* resolve(std::string_view request_path) const;

  // Resolves and decompresses, afresh on every call. Errors: "not found: {path}" and the
  // decoder's message.
  Result<ServedAsset> serve(std::string_view request_path) const;

 private:
  std::span<const PackedAsset> assets_;
};

// Decompresses a whole Brotli stream. Errors name the decoder's reason; truncated input and
// bytes after the end of the stream are errors too.
Result<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// The content type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view name);

}  // namespace orbitfolio::platform
