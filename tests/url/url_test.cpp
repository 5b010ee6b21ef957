#include <gtest/gtest.h>

#include <fstream>

#include "os/process.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace brenvo {
namespace {

// Inputs whose parse must agree with Node.js's WHATWG `URL`: the same href, or both fail.
const std::vector<std::string> kAgreement = {
    "HTTP://EXAMPLE.com",
    "https://a.b/p^q",
    "http://ex.com/a b",
    "http://münchen.de/",
    "http://MÜNCHEN.de/x",
    "http://a_b.com/",
    "http://xn--mnchen-3ya.de",
    "http://ex.com:80/",
    "https://ex.com:443/x",
    "http://ex.com:8080",
    "http://[::1]/",
    "http://[2001:DB8:0:0:1:0:0:1]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1/",
    "http://0x7f.1/",
    "http://127.1/",
    "http://1.2.3.4.5/",
    "http://256.0.0.1/",
    "http://1.2.3.09/",
    "http://a%zz/",
    "http://%41.com/",
    "http://a b/",
    "http://a<b/",
    "http:",
    "http://",
    "http:///x",
    "http://user@/",
    "http://ex.com:99999",
    "http://ex.com:8a/",
    "mailto:x@y",
    "javascript:alert(1)",
    "file:///etc/passwd",
    "FILE://localhost/etc",
    "http://ex.com/%2e/./../a",
    "http://ex.com/a/b/../../..",
    "http://ex.com/?q=a b'#f g",
    "http://u:p@h/",
    "http://u@s:p:x@h/",
    "http://xn--a.com",
    "http://a.b\\c/d",
    "  http://ex.com/\t\n ",
    "http://ex.com/ü?ü#ü",
    "http://ex.com/{}`\"<>",
    "http://ｅｘ.com/",
    "ex.com",
    "//ex.com/x",
    "/just/a/path",
    "",
    "web+app:/x/../y",
    "non-special://h/p",
};

// Host names beyond ASCII and in their ASCII forms, as browsers take them: symbols and emoji,
// hyphens where the URL standard allows them, bidirectional and joiner rules, mappings, and
// names that fail.
const std::vector<std::string> kInternationalHosts = {
    // Symbols and emoji, and the same hosts written in ASCII.
    "http://☃.net/",
    "https://i❤.ws/",
    "https://💩.la/",
    "http://xn--n3h.net/",
    "https://xn--i-7iq.ws/",
    "https://xn--ls8h.la/",
    "http://XN--LS8H.la/",
    "http://A.Xn--Ls8H/",
    "http://☃.xn--ls8h/",
    "http://xn--ls8h.la./",
    "http://a_b.xn--ls8h/",
    "http://%E2%98%83.net/",
    "http://%e2%98%83.NET/",
    // Hyphens: no check of their place.
    "http://-x.com/",
    "http://x-.com/",
    "http://-.com/",
    "http://ab--cd.com/",
    "http://-☃.com/",
    "http://☃-.com/",
    // Empty labels and a final dot.
    "http://a..b/",
    "http://.a/",
    "http://a./",
    // Scripts, mappings and the non-transitional deviations.
    "http://日本語.jp/",
    "http://例え.テスト/",
    "http://xn--55qx5d.cn/",
    "http://аррӏе.com/",
    "http://xn--80ak6aa92e.com/",
    "http://ß.de/",
    "http://faß.de/",
    "http://xn--zca.de/",
    "http://ς.gr/",
    "http://Ⅻ.com/",
    "http://℡.com/",
    "http://𝟙.com/",
    "http://≠.com/",
    "http://a≯b.com/",
    "http://a\u00adb.com/",
    "http://a\u3002b/",
    "http://ａ．ｂ/",
    // Bidirectional text and joiners.
    "http://\u05d0\u05d1.com/",
    "http://\u05d0a.com/",
    "http://a\u094d\u200db.com/",
    "http://a\u200db.com/",
    "http://🏳️‍🌈.com/",
    // Failures.
    "http://xn--/",
    "http://xn--.com/",
    "http://xn--zz.com/",
    "http://xn--ab--cd.com/",
    "http://xn--a-ecp.ru/",
    "http://\u0378.com/",
    "http://\u0080.com/",
    "http://a\ufffdb.com/",
    "http://%ff.com/",
    std::string("http://x\0y/", 11),
};

std::string node_hrefs(const std::vector<std::string>& inputs) {
  // stdin of children is /dev/null, so the inputs go through a file.
  std::string path = ::testing::TempDir() + "/url-inputs-" + std::to_string(::getpid()) + ".json";
  std::ofstream(path) << json::dump_compact(json::Json(inputs));
  std::string script = "const inputs = JSON.parse(require('fs').readFileSync('" + path +
           "', 'utf8'));console.log(JSON.stringify(inputs.map(s => { try { return new URL(s).href; } catch { "
           "return null; } })));";
  auto run = run_captured({.argv = {"/usr/bin/node", "-e", script}}, std::chrono::seconds(60));
  std::remove(path.c_str());
  if (!run || !run->status.success()) return {};
  return run->out;
}

void expect_agreement_with_node(const std::vector<std::string>& inputs) {
  auto out = node_hrefs(inputs);
  ASSERT_FALSE(out.empty()) << "node did not run";
  auto expected = json::parse_strict(out).value();
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = url::parse(inputs[i]);
    if (expected[i].is_null()) {
      EXPECT_FALSE(ours) << inputs[i] << " parsed as " << ours->href();
    } else if (!ours) {
      ADD_FAILURE() << inputs[i] << ": " << ours.error() << ", node: " << expected[i];
    } else {
      EXPECT_EQ(ours->href(), expected[i].get<std::string>()) << inputs[i];
    }
  }
}

TEST(UrlParserTest, AgreesWithNodeOnATableOfInputs) { expect_agreement_with_node(kAgreement); }

TEST(UrlParserTest, AgreesWithNodeOnInternationalHosts) { expect_agreement_with_node(kInternationalHosts); }

TEST(UrlParserTest, FailuresCarryTheirKind) {
  const std::pair<std::string, std::string> cases[] = {
      {"ex.com", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://ex.com:99999", "invalid port number"},
      {"http://ex.com:8a/", "invalid port number"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%zz/", "invalid domain character"},
      {"http://xn--a.com", "invalid international domain name"},
      {"http://xn--ab--cd.com/", "invalid international domain name"},
      {"http://a\u200db.com/", "invalid international domain name"},
      // A left-to-right label with a right-to-left letter breaks the bidi rule that UTS #46 checks
      // (Chromium refuses it too; the parser of Node.js 20 lets it through).
      {"http://a\u05d0.com/", "invalid international domain name"},
  };
  for (const auto& [input, kind] : cases) {
    auto parsed = url::parse(input);
    ASSERT_FALSE(parsed) << input;
    EXPECT_EQ(parsed.error(), kind) << input;
  }
}

TEST(UrlParserTest, KeepsTheSchemeForNonWebAddresses) {
  EXPECT_EQ(url::parse("MAILTO:a@b").value().scheme, "mailto");
  EXPECT_EQ(url::parse("javascript:alert(1)").value().scheme, "javascript");
  EXPECT_EQ(url::parse("file:///etc/passwd").value().scheme, "file");
}

}  // namespace
}  // namespace brenvo
