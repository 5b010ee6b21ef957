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

TEST(UrlParserTest, AgreesWithNodeOnATableOfInputs) {
  auto out = node_hrefs(kAgreement);
  ASSERT_FALSE(out.empty()) << "node did not run";
  auto expected = json::parse_strict(out).value();
  ASSERT_EQ(expected.size(), kAgreement.size());
  for (std::size_t i = 0; i < kAgreement.size(); ++i) {
    auto ours = url::parse(kAgreement[i]);
    if (expected[i].is_null()) {
      EXPECT_FALSE(ours) << kAgreement[i] << " parsed as " << ours->href();
    } else {
      ASSERT_TRUE(ours) << kAgreement[i] << ": " << ours.error();
      EXPECT_EQ(ours->href(), expected[i].get<std::string>()) << kAgreement[i];
    }
  }
}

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
