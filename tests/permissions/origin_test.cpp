#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/allow_list_origin.hpp"

namespace brenvo::config {
namespace {

TEST(PageOrigin, readsSchemeHostAndPortStrictly) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> origin;  // serialised, or nullopt when refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:43123/chat?x=1#y", "http://127.0.0.1:43123"},
      {"http://127.0.0.1:43123", "http://127.0.0.1:43123"},
      {"http://127.0.0.1:43123?q", "http://127.0.0.1:43123"},
      {"http://127.0.0.1:43123#f", "http://127.0.0.1:43123"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:00080/", "http://127.0.0.1"},
      {"https://127.0.0.1:443/", "https://127.0.0.1"},
      {"https://127.0.0.1:80/", "https://127.0.0.1:80"},
      {"HTTP://LocalHost:1/", "http://localhost:1"},
      {"brenvo://localhost/index.html", "brenvo://localhost"},
      {"brenvo://LocalHost/", "brenvo://LocalHost"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://127.0.0.1:0/", "http://127.0.0.1:0"},
      {"http://127.0.0.1:65535/", "http://127.0.0.1:65535"},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:123456/", std::nullopt},
      {"http://127.0.0.1:/", std::nullopt},
      {"http://127.0.0.1:-1/", std::nullopt},
      {"http://127.0.0.1:+80/", std::nullopt},
      {"http://127.0.0.1:8a/", std::nullopt},
      {"http://127.0.0.1:1:2/", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://user@127.0.0.1/", std::nullopt},
      {"http://user:pass@127.0.0.1:1/", std::nullopt},
      {"http://127.0.0.1:1@evil.example/", std::nullopt},
      {"http://evil.example\\@127.0.0.1/", std::nullopt},
      {"http://127.0.0.1\\x/", std::nullopt},
      {"http://127%2e0.0.1/", std::nullopt},
      {"http://ex ample/", std::nullopt},
      {" http://127.0.0.1:1/", std::nullopt},
      {"http://127.0.0.1:1/\n", std::nullopt},
      {"http://127.0.0.1\t:1/", std::nullopt},
      {"http://b\xc3\xbc" "cher.example/", std::nullopt},
      {"http:127.0.0.1:1", std::nullopt},
      {"http:/127.0.0.1:1", std::nullopt},
      {"//127.0.0.1:1/", std::nullopt},
      {"1http://127.0.0.1/", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[::g]/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto origin = parse_page_origin(c.url);
    if (c.origin) {
      ASSERT_TRUE(origin.has_value()) << c.url;
      EXPECT_EQ(origin->serialize(), *c.origin) << c.url;
    } else {
      EXPECT_FALSE(origin.has_value()) << c.url << " read as " << origin->serialize();
    }
  }
}

TEST(UrlPattern, theLoopbackPatternMatchesHttpOn127001WithAnyPort) {
  auto pattern = UrlPattern::parse("http://127.0.0.1:*");
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  struct Case {
    std::string_view url;
    bool matches;
  };
  const Case cases[] = {
      {"http://127.0.0.1:43123/any/path?q=1#f", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:1/", true},
      {"https://127.0.0.1:43123/", false},
      {"http://localhost:43123/", false},
      {"http://127.0.0.2:43123/", false},
      {"http://127.0.0.1.evil:43123/", false},
      {"http://x127.0.0.1:43123/", false},
      {"brenvo://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    auto origin = parse_page_origin(c.url);
    ASSERT_TRUE(origin.has_value()) << c.url;
    EXPECT_EQ(pattern->matches(*origin), c.matches) << c.url;
  }
}

TEST(UrlPattern, parsesLiteralsAndWildcardsAndRefusesTheRest) {
  struct Case {
    std::string_view pattern;
    std::string_view url;
    bool matches;
  };
  const Case accepted[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/", false},
      {"http://127.0.0.1", "http://127.0.0.1/", true},
      {"http://127.0.0.1", "http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:80", "http://127.0.0.1/", true},
      {"HTTP://LOCALHOST:*/", "http://localhost:5/", true},
      {"*://127.0.0.1:*", "https://127.0.0.1/", true},
      {"http://*:*", "http://example.com:1/", true},
      {"http://127.0.0.1:*/*", "http://127.0.0.1:9/a", true},
      {"http://127.0.0.1:*/?*#*", "http://127.0.0.1:9/a", true},
      {"http://127.0.0.1:*?#", "http://127.0.0.1:9/a", true},
  };
  for (const auto& c : accepted) {
    auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << pattern.error();
    auto origin = parse_page_origin(c.url);
    ASSERT_TRUE(origin.has_value()) << c.url;
    EXPECT_EQ(pattern->matches(*origin), c.matches) << c.pattern << " " << c.url;
  }
  const std::string_view refused[] = {
      "127.0.0.1:*",          "http:127.0.0.1",        "http://127.0.0.1:*/admin", "http://127.0.0.1:*/?a=1",
      "http://127.0.0.1:*#x", "http://*.example.com",  "http://127.0.0.*:*",       "http://u@127.0.0.1:*",
      "http://127.0.0.1:8*",  "http://127.0.0.1:",     "http://[::1]:*",           "http{s}?://127.0.0.1",
      "http://:name:*",       "",
  };
  for (auto text : refused) EXPECT_FALSE(UrlPattern::parse(text).has_value()) << text;
}

}  // namespace
}  // namespace brenvo::config
