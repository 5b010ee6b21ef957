/*
 * Checks the display text of each DesktopError kind and the JSON readers: what the strict ones
 * refuse that nlohmann would accept, the nesting limit each reader shares, the line and column in
 * messages, and typed member access. Dumping is checked to replace invalid UTF-8 rather than
 * throw.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include "support/error.hpp"
#include "support/json.hpp"

namespace brenvo {
namespace {

TEST(DesktopErrorTest, EveryCaseShowsItsDisplayText) {
  struct Case {
    DesktopError error;
    std::string text;
  };
  // File errors read "operation (path): reason". An errno reason adds "(os error N)", while a
  // custom IoError shows only its own message. JSON errors add " at line L column C" only when a
  // position is present. HTTP status errors call 404 a client error and 503 a server error, and
  // name the url only when it is known.
  const Case cases[] = {
      {DesktopError::message("anything at all"), "anything at all"},
      {DesktopError::message(""), ""},
      {DesktopError::llama_owner_conflict(), "另一个 llama-server 正在运行，请关闭后再试。"},
      {DesktopError::local_inference_unavailable(), "精简版不包含本地模型服务。"},
      {file_error("read JSON", "/data/manifest.json", IoError::from_errno(ENOENT)),
       "read JSON (/data/manifest.json): No such file or directory (os error 2)"},
      {file_error("write", "/x", IoError::custom(std::errc::file_exists, "cannot allocate a temporary file beside /x")),
       "write (/x): cannot allocate a temporary file beside /x"},
      {DesktopError::json(JsonError{"expected value", std::make_pair(3, 7)}), "expected value at line 3 column 7"},
      {DesktopError::json(JsonError{"missing field `pnpm`", std::nullopt}), "missing field `pnpm`"},
      {DesktopError::http(HttpError{HttpError::Kind::Status, "https://h/x", 404, "Not Found"}),
       "HTTP status client error (404 Not Found) for url (https://h/x)"},
      {DesktopError::http(HttpError{HttpError::Kind::Status, std::nullopt, 503, "Service Unavailable"}),
       "HTTP status server error (503 Service Unavailable)"},
      {DesktopError::http(HttpError{HttpError::Kind::Request, "http://127.0.0.1:1/", 0, ""}),
       "error sending request for url (http://127.0.0.1:1/)"},
      {DesktopError::http(HttpError{HttpError::Kind::Body, std::nullopt, 0, ""}), "request or response body error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(DesktopErrorTest, FilePathWithInvalidBytesShowsReplacementCharacter) {
  // The byte 0xFF is not valid UTF-8, so U+FFFD, the bytes EF BF BD, stands in its place in the
  // text.
  auto error = file_error("open", std::filesystem::path("/tmp/a\xff" "b"), IoError::from_errno(EACCES));
  EXPECT_EQ(error.text(), "open (/tmp/a\xEF\xBF\xBD" "b): Permission denied (os error 13)");
}

TEST(StrictJsonTest, RefusesWhatNlohmannWouldAcceptSilently) {
  struct Case {
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "byte-order mark is not allowed at line 1 column 1"},
      {R"({"a":1,"a":2})", "duplicate member `a`"},
      {R"({"x":{"b":1,"b":2}})", "duplicate member `b`"},
      // nlohmann takes a NUL byte for the end of the input; here it is a trailing byte like any other.
      {std::string("123\0", 4),
       "syntax error while parsing value - invalid literal; last read: '123<U+0000>'; expected end of input at line 1 "
       "column 4"},
      {std::string("{\"a\":1}\n \0x", 11),
       "syntax error while parsing value - invalid literal; last read: '1}<U+000A> <U+0000>'; expected end of input at line 2 "
       "column 2"},
      // Nested past the limit: refused at the bracket that opens one level too many.
      {std::string(513, '[') + std::string(513, ']'), "recursion limit exceeded at line 1 column 513"},
      {"{\"a\": [\"[{\",\n  " + std::string(600, '['), "recursion limit exceeded at line 2 column 513"},
      {"{\"k\": " + std::string(20'000, '[') + std::string(20'000, ']') + "}", "recursion limit exceeded at line 1 column 518"},
  };
  // The ASSERT stops the loop at the first input that is wrongly accepted.
  for (const auto& c : cases) {
    auto parsed = json::parse_strict(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error().text(), c.text);
  }
}

TEST(StrictJsonTest, TakesNestingUpToTheLimitInEveryReader) {
  // Exactly kMaxNesting levels is accepted by all four readers. One more level is refused with the
  // same message, and its column 513 ties kMaxNesting to 512.
  const std::string at_limit = std::string(json::kMaxNesting, '[') + std::string(json::kMaxNesting, ']');
  const std::string past_limit = "[" + at_limit + "]";
  const std::array<std::string_view, 1> members{"a"};
  EXPECT_TRUE(json::parse_strict(at_limit));
  EXPECT_TRUE(json::parse_strict_ordered(at_limit));
  EXPECT_TRUE(json::parse_strict_reading(at_limit, members));
  EXPECT_TRUE(json::parse_lenient(at_limit));
  for (const auto& refused : {json::parse_strict(past_limit), json::parse_strict_reading(past_limit, members),
                              json::parse_lenient(past_limit)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "recursion limit exceeded at line 1 column 513");
  }
  // The lenient reader is nlohmann's own otherwise: a byte-order mark skipped, the last of two
  // equal members kept.
  EXPECT_EQ(json::parse_lenient("\xEF\xBB\xBF{\"a\":1,\"a\":2}").value(), (json::Json{{"a", 2}}));
}

TEST(StrictJsonTest, ReportsSyntaxErrorsWithLineAndColumn) {
  auto parsed = json::parse_strict("{\n  \"a\": }");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().text().ends_with(" at line 2 column 8")) << parsed.error().text();
  auto trailing = json::parse_strict("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text().find(" at line 1 column "), std::string::npos);
}

TEST(StrictJsonTest, SameKeyInSiblingObjectsIsFine) {
  // Duplicates are checked per object, so equal keys in sibling objects or array elements are
  // allowed.
  auto parsed = json::parse_strict(R"({"a":{"k":1},"b":{"k":2}, "c": [{"k":1},{"k":2}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["b"]["k"], 2);
}

TEST(StrictJsonTest, TypedMembersNameTheMember) {
  // require_u64 refuses both -1 and 1.0, and require_string refuses null, while optional_string
  // reads null as absent.
  auto doc = json::parse_strict(R"({"s":"x","n":-1,"f":1.0,"z":null})").value();
  EXPECT_EQ(json::require_string(doc, "missing").error().text(), "missing field `missing`");
  EXPECT_NE(json::require_u64(doc, "n").error().text().find("`n`"), std::string::npos);
  EXPECT_FALSE(json::require_u64(doc, "f"));
  EXPECT_FALSE(json::require_string(doc, "z"));
  EXPECT_EQ(json::optional_string(doc, "z").value(), std::nullopt);
}

TEST(JsonDumpTest, InvalidUtf8IsReplacedNotThrown) {
  json::Json value = std::string("a\xff" "b");
  EXPECT_EQ(json::dump_compact(value), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace brenvo
