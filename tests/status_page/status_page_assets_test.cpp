/*
 * Checks the embedded status page table against the page sources and follows requests through it:
 * lookup with its fallbacks, content type, the Content-Security-Policy built from configured text
 * plus script hashes, and Brotli decoding of stored entries. The embedded tests compare served
 * bytes with page_source and hashes with sha256_hash_source, so the table must match the source
 * files. SyntheticTable builds small tables of compressed or raw entries to reach fallbacks and
 * failures the real table never shows. serve_app_request takes the app context, while
 * serve_status_page takes a table and a policy string directly.
 */
#include "config/status_page_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "config/app_config.hpp"
#include "platform/zelk/profile.hpp"
#include "status_page/test_support.hpp"

namespace brenvo::config {
namespace {

using testing::brotli;
using testing::page_source;
using testing::sha256_hash_source;

// Kept sorted, because the test sorts the table's keys before comparing; a new page file needs its
// key here, in order.
constexpr std::array<std::string_view, 7> kPageKeys = {
    "/features/failsafe/recovery-dialog.css", "/features/failsafe/recovery-dialog.js",
    "/features/failsafe/startup-log-dialog.js", "/icon.svg", "/index.html", "/main.js", "/styles.css"};

// The three scripts in key order; script_hashes must follow this same order.
constexpr std::array<std::string_view, 3> kScriptKeys = {
    "/features/failsafe/recovery-dialog.js", "/features/failsafe/startup-log-dialog.js", "/main.js"};

// The expected header is the configured policy with a script-src of 'self' and one hash per script
// appended, because the configured text has no script-src.
std::string expected_policy() {
  std::string policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'none'; script-src 'self'";
  for (std::string_view key : kScriptKeys) policy += " " + sha256_hash_source(page_source(key));
  return policy;
}

TEST(EmbeddedStatusPage, holdsExactlyTheSevenPageFilesWithTheBuiltBytes) {
  StatusPageAssets assets = embedded_status_page_assets();
  std::vector<std::string_view> keys;
  // The keys are sorted because the table's own order is not asserted.
  for (const AssetEntry& entry : assets.files) keys.push_back(entry.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_TRUE(std::equal(keys.begin(), keys.end(), kPageKeys.begin(), kPageKeys.end()));

  for (std::string_view key : kPageKeys) {
    SCOPED_TRACE(key);
    auto bytes = assets.get(key);
    ASSERT_TRUE(bytes.has_value());
    // get returns the decompressed bytes, so matching the source shows the stored entry decodes
    // back to the file.
    EXPECT_EQ(*bytes, page_source(key));
    // A leftover "@BRENVO_" marker means a build setting was not substituted.
    EXPECT_EQ(bytes->find("@BRENVO_"), std::string::npos) << "a build setting was left unfilled";
  }
  // BRENVO_NEW_ISSUE_URL is a compile definition, and main.js must carry its value.
  EXPECT_NE(assets.get("/main.js")->find(BRENVO_NEW_ISSUE_URL), std::string::npos);
}

// The page offers a reinstall instead of a removal for exactly the bundles the host repairs so.
TEST(EmbeddedStatusPage, namesTheHostsOwnBundlesAsTheProfileStepDoes) {
  // This builds the exact line main.js must contain; ", " is skipped while the text still ends
  // with "[", so bundles a and b give const HOST_BUNDLES = new Set(["a", "b"]);
  std::string expected = "const HOST_BUNDLES = new Set([";
  for (std::string_view bundle : kManagedProfileBundles) {
    if (!expected.ends_with("[")) expected += ", ";
    expected += "\"" + std::string(bundle) + "\"";
  }
  expected += "]);\n";
  EXPECT_NE(page_source("/main.js").find(expected), std::string::npos) << expected;
}

TEST(EmbeddedStatusPage, listsTheDigestOfEachScriptInKeyOrderAndNoInlineScript) {
  StatusPageAssets assets = embedded_status_page_assets();
  ASSERT_EQ(assets.script_hashes.size(), kScriptKeys.size());
  for (std::size_t i = 0; i < kScriptKeys.size(); ++i) {
    SCOPED_TRACE(kScriptKeys[i]);
    EXPECT_EQ(assets.script_hashes[i].kind, CspHashKind::Script);
    EXPECT_EQ(assets.script_hashes[i].source, sha256_hash_source(page_source(kScriptKeys[i])));
    // A carriage return would change the hash; the generator refuses such scripts.
    EXPECT_EQ(page_source(kScriptKeys[i]).find('\r'), std::string::npos);
  }
  // Only /index.html is listed as a document, with no inline scripts, so csp_hashes for it gives
  // just the three script hashes.
  ASSERT_EQ(assets.inline_hashes.size(), 1u);
  EXPECT_EQ(assets.inline_hashes[0].document_key, "/index.html");
  EXPECT_TRUE(assets.inline_hashes[0].sources.empty());
  EXPECT_EQ(assets.csp_hashes("/index.html").size(), 3u);
}

TEST(EmbeddedStatusPage, servesTheDocumentWithThePolicyAndTheScriptHashSources) {
  AppContext context = app_context(embedded_status_page_assets());
  // "/" resolves to /index.html, the only key whose response carries a policy.
  AppSchemeResponse response = serve_app_request(context, "/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/html");
  ASSERT_TRUE(response.content_security_policy.has_value());
  EXPECT_EQ(*response.content_security_policy, expected_policy());
  EXPECT_EQ(response.access_control_allow_origin, "brenvo://localhost");
  using Header = std::pair<std::string, std::string>;
  // headers() gives exactly these three, in this order; page_server adds its own after them.
  EXPECT_EQ(response.headers(), (std::vector<Header>{{"Content-Type", "text/html"},
                                                     {"Content-Security-Policy", expected_policy()},
                                                     {"Access-Control-Allow-Origin", "brenvo://localhost"}}));
}

struct LookupCase {
  std::string_view request;
  std::string_view key;
  std::string_view content_type;
};

// Every request here gets a 200. Query and fragment are dropped, percent escapes decoded, and
// empty segments, "." and a trailing slash removed. A path that names no file, tries to climb with
// ".." (plain or encoded), or holds an encoded NUL falls back to /index.html; "/index" finds
// /index.html through the .html fallback.
TEST(EmbeddedStatusPage, findsEachRequestPathThroughItsFallbacks) {
  const LookupCase cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/features/failsafe/", "/index.html", "text/html"},
      {"/main.js?v=1", "/main.js", "text/javascript"},
      {"/main.js#top", "/main.js", "text/javascript"},
      {"/%6Dain.js", "/main.js", "text/javascript"},
      {"/main.js/", "/main.js", "text/javascript"},
      {"/styles.css", "/styles.css", "text/css"},
      {"/features/failsafe/recovery-dialog.css", "/features/failsafe/recovery-dialog.css", "text/css"},
      {"/features/failsafe/startup-log-dialog.js", "/features/failsafe/startup-log-dialog.js", "text/javascript"},
      {"/features//failsafe/./recovery-dialog.js", "/features/failsafe/recovery-dialog.js", "text/javascript"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/favicon.ico", "/index.html", "text/html"},
      {"/../main.js", "/index.html", "text/html"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"/main.js%00", "/index.html", "text/html"},
  };
  AppContext context = app_context(embedded_status_page_assets());
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.request);
    AppSchemeResponse response = serve_app_request(context, c.request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, page_source(c.key));
    EXPECT_EQ(response.content_type, c.content_type);
    // A policy comes with the response exactly when the served key is /index.html.
    EXPECT_EQ(response.content_security_policy.has_value(), c.key == "/index.html");
    EXPECT_EQ(response.access_control_allow_origin, "brenvo://localhost");
  }
}

// A small table of our own, to reach the fallbacks and failures that the real one never shows.
class SyntheticTable : public ::testing::Test {
 protected:
  // add stores Brotli-compressed content and add_raw stores bytes unchanged. storage_ and keys_
  // hold unique_ptrs so the strings and byte vectors keep their addresses when the outer vectors
  // grow.
  void add(std::string_view key, std::string_view content) {
    storage_.push_back(std::make_unique<std::vector<std::uint8_t>>(brotli(content)));
    add_raw(key, *storage_.back());
  }
  void add_raw(std::string_view key, const std::vector<std::uint8_t>& bytes) {
    keys_.push_back(std::make_unique<std::string>(key));
    entries_.push_back(AssetEntry{*keys_.back(), bytes});
  }
  // The synthetic table has neither script hashes nor inline hashes.
  StatusPageAssets table() const { return StatusPageAssets{entries_, {}, {}}; }
  std::string found_key(std::string_view request) const {
    auto found = find_status_page_asset(table(), request);
    // "(none)" stands for a failed lookup, so a mismatch reads plainly in the failure message.
    return found ? found->key : "(none)";
  }

  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> storage_;
  std::vector<std::unique_ptr<std::string>> keys_;
  std::vector<AssetEntry> entries_;
  // These bytes are refused by brotli_decompress and serve as a damaged entry.
  const std::vector<std::uint8_t> corrupt_ = {0x1b, 0x7f, 0xff, 0x00, 0x12, 0x34};
};

// Lookup tries the path, then path + ".html", then path + "/index.html", then /index.html. The
// trailing slash is removed first, so "/docs/" finds /docs.html before /docs/index.html.
TEST_F(SyntheticTable, triesThePathThenHtmlThenIndexThenTheRootDocument) {
  add("/index.html", "<!doctype html><p>root");
  add("/docs.html", "<!doctype html><p>docs");
  add("/docs/index.html", "<!doctype html><p>docs index");
  add("/guide/index.html", "<!doctype html><p>guide");
  EXPECT_EQ(found_key("/docs"), "/docs.html");
  EXPECT_EQ(found_key("/docs/"), "/docs.html");
  EXPECT_EQ(found_key("/guide"), "/guide/index.html");
  EXPECT_EQ(found_key("/missing"), "/index.html");
}

// An entry that fails to decode is skipped as if it were missing: "/docs" falls through to
// /docs/index.html, and "/app.js" to the root document.
TEST_F(SyntheticTable, anEntryThatDoesNotDecodeCountsAsAbsent) {
  add("/index.html", "<!doctype html><p>root");
  add_raw("/docs.html", corrupt_);
  add("/docs/index.html", "<!doctype html><p>docs index");
  add_raw("/app.js", corrupt_);
  EXPECT_FALSE(table().get("/docs.html").has_value());
  EXPECT_EQ(found_key("/docs"), "/docs/index.html");
  EXPECT_EQ(found_key("/app.js"), "/index.html");
}

// With the root document damaged there is no fallback left. An unknown path gets a 404 with a
// plain-text type and no policy, while a path naming a good entry still gets a 200.
TEST_F(SyntheticTable, aBrokenRootDocumentLeavesNothingToServe) {
  add_raw("/index.html", corrupt_);
  add("/main.js", "export {};\n");
  AppSchemeResponse missing = serve_status_page(table(), "default-src 'self'", "/favicon.ico");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(missing.content_security_policy.has_value());
  EXPECT_EQ(serve_status_page(table(), "default-src 'self'", "/main.js").status, 200);
}

// Decoded bytes that are not valid UTF-8 become U+FFFD before lookup. As the cases show, a lone
// 0xFF gives one, a cut three-byte sequence one, an overlong two-byte form two, and an encoded
// surrogate three.
TEST_F(SyntheticTable, percentDecodedBytesThatAreNoUtf8BecomeReplacementCharacters) {
  add("/index.html", "<!doctype html>");
  add("/\xC3\xA9.js", "1");                         // é
  add("/\xEF\xBF\xBD.js", "2");                     // one U+FFFD
  add("/\xEF\xBF\xBD\xEF\xBF\xBD.js", "3");         // two
  add("/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.js", "4");  // three
  EXPECT_EQ(found_key("/%C3%A9.js"), "/\xC3\xA9.js");
  EXPECT_EQ(found_key("/%FF.js"), "/\xEF\xBF\xBD.js");
  EXPECT_EQ(found_key("/%E4%B8.js"), "/\xEF\xBF\xBD.js");  // a cut three-byte sequence is one
  EXPECT_EQ(found_key("/%C0%AF.js"), "/\xEF\xBF\xBD\xEF\xBF\xBD.js");  // an overlong "/" is two
  EXPECT_EQ(found_key("/%ED%A0%80.js"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.js");  // a surrogate is three
}

// The policy follows the resolved key, not the type. /page.css gets text/html from its content but
// no policy. "/page" resolves to /page.html and gets the policy, and its type is text/html even
// though its content is plain text.
TEST_F(SyntheticTable, thePolicyGoesWithHtmlKeysAndTheTypeWithHtmlContent) {
  add("/index.html", "<!doctype html>");
  add("/page.css", "  <!DOCTYPE HTML><p>not a stylesheet");
  add("/page.html", "plain text");
  AppSchemeResponse css = serve_status_page(table(), "default-src 'self'", "/page.css");
  EXPECT_EQ(css.content_type, "text/html");
  EXPECT_FALSE(css.content_security_policy.has_value());
  AppSchemeResponse html = serve_status_page(table(), "default-src 'self'", "/page");
  EXPECT_EQ(html.content_type, "text/html");
  EXPECT_EQ(html.content_security_policy, "default-src 'self'");
}

// Content that begins, after whitespace, with a doctype or <html> in any case is text/html
// whatever the extension. Otherwise the extension decides, in any case, and an unknown or missing
// one gives text/html. The query is ignored, so "/a.css?x=1.js" is CSS, and a dot in a directory
// name is no extension.
TEST(StatusPageContentType, followsHtmlContentFirstThenTheRequestedExtension) {
  struct Case {
    std::string_view path, body, type;
  } cases[] = {
      {"/a.css", "body{}", "text/css"},        {"/a.CSS", "body{}", "text/css"},
      {"/a.js", "export {}", "text/javascript"}, {"/a.svg", "<svg/>", "image/svg+xml"},
      {"/a.html", "hello", "text/html"},       {"/a", "hello", "text/html"},
      {"/a.png", "hello", "text/html"},        {"/a.css", "\n<html>", "text/html"},
      {"/a.js", "<!doctype html>", "text/html"}, {"/dir.d/name", "x", "text/html"},
      {"/a.css?x=1.js", "body{}", "text/css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(status_page_content_type(c.path, c.body), c.type);
  }
}

// Each hash joins its own directive after 'self', and a missing directive is appended. Names match
// in any case, and sources already present are not repeated. Extra whitespace and empty directives
// are dropped, and an empty policy gives just the new directive.
TEST(ContentSecurityPolicy, addsSelfAndTheHashSourcesToTheirDirectives) {
  const CspHashSource script_a{CspHashKind::Script, "'sha256-a'"};
  const CspHashSource script_b{CspHashKind::Script, "'sha256-b'"};
  const CspHashSource style_s{CspHashKind::Style, "'sha256-s'"};
  struct Case {
    std::string_view configured;
    std::vector<CspHashSource> hashes;
    std::string_view expected;
  } cases[] = {
      {"default-src 'self'", {script_a, script_b}, "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'"},
      {"script-src 'unsafe-eval'", {script_a}, "script-src 'unsafe-eval' 'self' 'sha256-a'"},
      {"Script-Src 'self' 'sha256-a'", {script_a}, "Script-Src 'self' 'sha256-a'"},
      {"style-src 'unsafe-inline'", {style_s}, "style-src 'unsafe-inline' 'self' 'sha256-s'"},
      {"  default-src   'self' ;;connect-src 'none'  ", {}, "default-src 'self'; connect-src 'none'"},
      {"", {script_a}, "script-src 'self' 'sha256-a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(content_security_policy_with_hashes(c.configured, c.hashes), c.expected);
  }
}

TEST(BrotliDecompress, decodesStreamsLongerThanOneBufferAndRefusesDamagedOnes) {
  std::string text;
  // This builds over 200000 bytes of varied lines, so decoding must fill more than one output
  // buffer.
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + " of the page\n";
  std::vector<std::uint8_t> stream = brotli(text);
  EXPECT_EQ(brotli_decompress(stream), text);
  // Compressed empty text decodes to an empty string, while an empty input stream is refused
  // outright.
  EXPECT_EQ(brotli_decompress(brotli("")), "");

  // Decoding must reach the end of the stream and use all of its input: losing the last 8 bytes
  // fails, and so does one extra byte after the end.
  std::vector<std::uint8_t> truncated(stream.begin(), stream.end() - 8);
  EXPECT_FALSE(brotli_decompress(truncated).has_value());
  std::vector<std::uint8_t> trailing = stream;
  trailing.push_back(0x00);
  EXPECT_FALSE(brotli_decompress(trailing).has_value());
  EXPECT_FALSE(brotli_decompress({}).has_value());
}

}  // namespace
}  // namespace brenvo::config
