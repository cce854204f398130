// The compiled-in page and its serving rules, without a display: which entry answers a request
// path, that the Brotli decoder gives back exactly what the build compressed, and that damaged
// data fails the request instead of serving something else.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/build_config.hpp"
#include "platform/app_context.hpp"
#include "platform/page_assets.hpp"

namespace orbitfolio::platform {
namespace {

// The encoder's size argument works both ways: it goes in as the capacity of the worst-case buffer
// and comes back as the bytes written. The final shrink matters, because leftover zeros behind the
// stream would be trailing bytes, which the decoder is expected to refuse.
std::vector<unsigned char> compress(const std::string& text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()));
  size_t size = out.size();
  const bool ok = BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// Opened as binary so that the comparison is byte for byte. A file that cannot be opened yields an
// empty string, so a wrong path shows up as a mismatch in the caller.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PageRequests, EveryPathFindsAnEntryAndFallsBackToThePage) {
  const auto page = compress("<p>page</p>");
  const auto about = compress("<p>about</p>");
  const auto docs = compress("<p>docs</p>");
  // The packed vectors are named locals declared before the store, so they outlive it whether or
  // not the entries copy their bytes.
  const PackedAsset assets[] = {{"/index.html", page}, {"/about.html", about}, {"/docs/index.html", docs}};
  const AssetStore store(assets);

  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/about", "/about.html"},  // ".html" appended
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},  // a folder's index
      {"/nothing/here.css", "/index.html"},
      {"/About", "/index.html"},   // keys are case-sensitive
      {"//about", "/index.html"},  // only one leading "/" is dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* found = store.resolve(c.path);
    // ASSERT, not EXPECT, because the next line dereferences the entry.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, c.want);
  }

  // The request path has no extension, yet the type is text/html: it follows the key of the entry
  // found, "/docs/index.html", not the path asked for.
  const auto served = store.serve("/docs");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->body, "<p>docs</p>");
  EXPECT_EQ(served->content_type, "text/html");
}

// Takes away the fallback itself. A path with an entry of its own still resolves, but everything
// that relied on the page now yields null, and serve turns that into an error naming the path as
// requested.
TEST(PageRequests, WithoutThePageNothingElseIsServed) {
  const auto about = compress("<p>about</p>");
  const PackedAsset assets[] = {{"/about.html", about}};
  const AssetStore store(assets);
  EXPECT_NE(store.resolve("/about"), nullptr);
  EXPECT_EQ(store.resolve("/"), nullptr);
  const auto served = store.serve("/missing");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "not found: /missing");
}

// Checks the compiled-in page twice: against the file the build produced, then against the source
// page with the host put in, so that the build can have changed nothing else.
TEST(PageRequests, TheCompiledInPageIsTheBuiltPageByteForByte) {
  const auto context = build_app_context();
  ASSERT_TRUE(context) << context.error();
  const auto served = context->assets.serve("/index.html");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->content_type, "text/html");
  EXPECT_EQ(served->body, read_file(ORBITFOLIO_BUILT_PAGE));

  // The build names the configured host in the page.
  std::string host = kBaseUrl;
  host.erase(0, host.find("://") + 3);
  EXPECT_NE(served->body.find("<span id=\"serverHost\">" + host + "</span>"), std::string::npos);
  // Apart from that, the page is the one in the source tree.
  std::string source = read_file(std::string(ORBITFOLIO_SOURCE_DIR) + "/ui/index.html");
  const std::string placeholder = "<span id=\"serverHost\">cloud.orbitfolio.example</span>";
  // If the source page no longer holds the placeholder exactly as written, find gives npos and
  // replace throws, which fails the test.
  source.replace(source.find(placeholder), placeholder.size(), "<span id=\"serverHost\">" + host + "</span>");
  EXPECT_EQ(served->body, source);
}

TEST(BrotliDecoding, LargeInputComesBackWhole) {
  // Larger than the decoder's output chunk, and not compressible to nothing.
  std::mt19937 random(7);
  // The fixed seed makes the text the same on each run, so a failure can be repeated.
  std::string text;
  while (text.size() < 300000) text += "Zeile " + std::to_string(random()) + " äöü\n";
  const auto packed = compress(text);
  const auto unpacked = brotli_decompress(packed);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(*unpacked, text);
}

TEST(BrotliDecoding, DamagedDataFailsTheRequest) {
  const std::string text(5000, 'x');
  const auto packed = compress(text + "tail");

  auto truncated = packed;
  // Half a stream is a valid beginning without an end: the decoder runs out of input instead of
  // meeting a wrong byte.
  truncated.resize(packed.size() / 2);
  auto trailing = packed;
  // The stream before this byte is complete, so the output alone would look right; only a check
  // for leftover input can notice it.
  trailing.push_back(0x00);
  const std::vector<unsigned char> garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  const struct {
    const char* name;
    std::vector<unsigned char> data;
    const char* message_start;
  } cases[] = {
      {"truncated", truncated, "Brotli data is truncated"},
      {"trailing bytes", trailing, "Brotli data continues after the end of the stream"},
      {"garbage", garbage, "Brotli data is corrupt: "},
      {"empty", {}, "Brotli data is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = brotli_decompress(c.data);
    ASSERT_FALSE(result);
    // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise. The
    // decoder's own detail after "corrupt: " is thus left open.
    EXPECT_EQ(result.error().rfind(c.message_start, 0), 0u) << result.error();
  }

  // The same damage seen through the store: the request for "/" fails with the key of the entry
  // that answered it, and there is no fallback to other content.
  const PackedAsset assets[] = {{"/index.html", garbage}};
  const auto served = AssetStore(assets).serve("/");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().rfind("cannot decompress /index.html: ", 0), 0u) << served.error();
}

// The type hangs on the extension, dot included: "/html" merely ends in a known word and gets the
// same general type as the unknown ".bin".
TEST(ContentTypes, FollowTheFileName) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/a/b.css", "text/css"},
      {"/app.js", "text/javascript"},
      {"/logo.svg", "image/svg+xml"},
      {"/x.json", "application/json"},
      {"/html", "application/octet-stream"},  // no extension
      {"/data.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_type_for(c.name), c.want);
  }
}

}  // namespace
}  // namespace orbitfolio::platform
