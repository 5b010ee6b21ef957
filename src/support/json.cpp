/*
 * Wraps nlohmann's SAX reader with a nesting limit, error texts that carry the reader's line and
 * column, and, in strict mode, refusal of repeated members, a leading byte-order mark and a
 * trailing NUL. parse_strict_impl drives StrictSax, which layers member checks on LimitedSax;
 * parse_lenient drives LimitedSax alone. measure predicts, level by level, how much expanding
 * containers lengthens the output, and write_to_depth produces that output, so
 * pretty_sizes_by_depth gives the exact length dump_pretty_to_depth returns for each depth. The
 * require_* and optional_string accessors read typed members and phrase failures as JSON
 * DesktopErrors.
 */
#include "support/json.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <set>
#include <vector>

namespace brenvo::json {

// Called once the reader stopped at that bracket: the text before it is valid JSON, so strings and
// brackets are all there is to follow.
JsonError nesting_error(std::string_view text) {
  // Depth is counted only from brackets outside strings. The first bracket that takes depth past
  // kMaxNesting is reported with a 1-based line and a 1-based column, counted in bytes from the
  // start of that line.
  std::size_t depth = 0, line = 1, line_start = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return JsonError{"recursion limit exceeded", std::make_pair(line, i - line_start + 1)};
    } else if (c == ']' || c == '}') {
      // The guard keeps the unsigned depth from wrapping below zero.
      if (depth > 0) --depth;
    }
  }
  // This is reached only when no bracket exceeds the limit, so the error has no position.
  return JsonError{"recursion limit exceeded", std::nullopt};
}

namespace {

// The reader's tree builder with the nesting limit, and the reader's error text and position.
template <class J>
class LimitedSax : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  // Passing false turns off exceptions in the base builder, so syntax errors arrive through
  // parse_error below instead of being thrown.
  explicit LimitedSax(J& root, std::string_view text) : Base(root, false), text_(text) {}

  // Depth is counted before the base builder opens the container, so the container that would
  // exceed the limit is refused before any of it is built; the end callbacks undo the count.
  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line L, column C: description"
    std::string description = what;
    if (auto column = what.find("column "); column != std::string::npos) {
      if (auto colon = what.find(": ", column); colon != std::string::npos) description = what.substr(colon + 2);
    } else if (auto bracket = what.find("] "); bracket != std::string::npos) {
      description = what.substr(bracket + 2);
    }
    // The reader's own position: "parse error at line L, column C".
    std::optional<std::pair<std::size_t, std::size_t>> position;
    std::size_t line = 0, column = 0;
    if (auto at = what.find("at line "); at != std::string::npos &&
        std::sscanf(what.c_str() + at, "at line %zu, column %zu", &line, &column) == 2) {
      position = std::make_pair(line, column);
    }
    error = JsonError{std::move(description), position};
    // Returning false stops sax_parse; the caller then reads `error`.
    return false;
  }

  // Holds the first failure, whether nesting, syntax or a repeated member; the parse entry points
  // turn it into a DesktopError.
  std::optional<JsonError> error;

 private:
  // The callback gets no position, so the reported position is recomputed from the raw text. With
  // a limit of N, the opener that makes depth N+1 fails.
  bool deeper() {
    if (++depth_ <= kMaxNesting) return true;
    error = nesting_error(text_);
    return false;
  }

  std::string_view text_;
  std::size_t depth_ = 0;
};

// keys_ holds one set of seen names per open object, pushed when an object opens and popped when
// it closes. So the same name in two sibling objects, or in a parent and its child, is never a
// repeat.
template <class J>
class StrictSax : public LimitedSax<J> {
  using Base = LimitedSax<J>;

 public:
  using string_t = typename J::string_t;
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using binary_t = typename J::binary_t;

  // Without `read_members` every object refuses a repeated member; with them only the
  // top-level object does, and only for those names.
  StrictSax(J& root, std::string_view text, std::optional<std::span<const std::string_view>> read_members)
      : Base(root, text), read_members_(read_members) {}

  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(string_t& k) {
    // insert returns false for a name already seen in the innermost open object; the key callback
    // gets no position, so the error carries none.
    if (checks_repeats_of(k) && !keys_.back().insert(k).second) {
      this->error = JsonError{fmt::format("duplicate member `{}`", k), std::nullopt};
      return false;
    }
    return Base::key(k);
  }

 private:
  bool checks_repeats_of(const string_t& k) const {
    if (!read_members_) return true;
    // keys_.size() == 1 means the key belongs to the outermost object. With read_members
    // {"version"}, {"version":1,"version":2} fails, while {"a":1,"a":2} and repeats in nested
    // objects pass.
    return keys_.size() == 1 && std::find(read_members_->begin(), read_members_->end(), k) != read_members_->end();
  }

  std::optional<std::span<const std::string_view>> read_members_;
  std::vector<std::set<string_t>> keys_;
};

// nlohmann's lexer reads a NUL byte between tokens as the end of the input, so a document followed
// by one (and anything after it) is accepted. A document that parsed cannot hold a NUL anywhere
// else (inside a string it is refused), so the first one trails the document: it is refused as any
// other trailing byte is, with the reader's own text and position.
template <class J>
bool refuse_trailing_nul(std::string_view text, StrictSax<J>& sax) {
  using Adapter = decltype(nlohmann::detail::input_adapter(text.begin(), text.end()));
  using Lexer = nlohmann::detail::lexer<J, Adapter>;
  // Rescans with nlohmann's own lexer until it stops at the NUL (reported as end of input) or at
  // an error, so the position and token string are the lexer's own.
  Lexer lexer(nlohmann::detail::input_adapter(text.begin(), text.end()), false);
  auto token = lexer.scan();
  while (token != Lexer::token_type::end_of_input && token != Lexer::token_type::parse_error) token = lexer.scan();
  // The error is built in the same shape as the reader's syntax errors, so parse_error extracts
  // its description and position like any other.
  auto error = nlohmann::detail::parse_error::create(
      101, lexer.get_position(),
      fmt::format("syntax error while parsing value - invalid literal; last read: '{}'; expected end of input",
                  lexer.get_token_string()),
      nullptr);
  // parse_error always returns false, and that becomes the parse result.
  return sax.parse_error(lexer.get_position().chars_read_total, lexer.get_token_string(), error);
}

template <class J>
Result<J> parse_strict_impl(std::string_view text,
                            std::optional<std::span<const std::string_view>> read_members = std::nullopt) {
  // The byte-order mark is refused up front because the reader itself would skip it, as
  // parse_lenient allows; the reported position is (1, 1).
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(DesktopError::json(JsonError{"byte-order mark is not allowed", std::make_pair(1, 1)}));
  }
  J root;
  StrictSax<J> sax(root, text, read_members);
  // The final true requires the whole input to be consumed, so any trailing byte is an error
  // except a NUL, which the lexer takes as the end.
  bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  // Only a text that parsed cleanly and still contains a NUL is rescanned; in such a text, the
  // first NUL trails the document.
  if (ok && !sax.error && text.find('\0') != std::string_view::npos) ok = refuse_trailing_nul(text, sax);
  if (!ok || sax.error) {
    // A failure that recorded no error falls back to a generic text.
    return fail(DesktopError::json(sax.error.value_or(JsonError{"invalid JSON document", std::nullopt})));
  }
  return root;
}


// Builds, for example, "invalid type: string, expected u64 for member `size`".
template <class J>
DesktopError type_error(const J& value, std::string_view key, std::string_view expected) {
  return json_error(fmt::format("invalid type: {}, expected {} for member `{}`", type_word(value), expected, key));
}

}  // namespace

template <class J>
const char* type_word_of(const J& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values; a parsed 5 reads "unsigned integer" and -5 reads "integer".
  if (value.is_number_unsigned()) return "unsigned integer";
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "floating point number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

const char* type_word(const Json& value) { return type_word_of(value); }
const char* type_word(const OrderedJson& value) { return type_word_of(value); }

Result<Json> parse_strict(std::string_view text) { return parse_strict_impl<Json>(text); }
// Unlike the strict readers, this one refuses neither repeated members nor a trailing NUL; only
// syntax and the nesting limit are checked.
Result<Json> parse_lenient(std::string_view text) {
  Json root;
  LimitedSax<Json> sax(root, text);
  // As nlohmann's own parse: a leading byte-order mark is skipped.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok || sax.error) {
    return fail(DesktopError::json(sax.error.value_or(JsonError{"invalid JSON document", std::nullopt})));
  }
  return root;
}
Result<OrderedJson> parse_strict_ordered(std::string_view text) { return parse_strict_impl<OrderedJson>(text); }
Result<Json> parse_strict_reading(std::string_view text, std::span<const std::string_view> read_members) {
  return parse_strict_impl<Json>(text, read_members);
}

// An indent of -1 gives the compact form; error_handler_t::replace writes invalid UTF-8 in strings
// as U+FFFD instead of throwing.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {

// The key is dumped as a JSON string so that its quotes and escapes count exactly as
// write_to_depth writes them.
std::string dump_key(const std::string& key) { return dump_compact(Json(key)); }

// Adds the compact size of `value` to `compact`, and to `extra[level]` what writing each
// non-empty array or object at `level` over several lines adds to it: a line break after the
// opening bracket, each element's indentation, line break and (in an object) the blank after its
// colon, and the closing bracket's indentation.
void measure(const Json& value, std::size_t level, std::size_t& compact, std::vector<std::size_t>& extra) {
  if (!value.is_structured()) {
    compact += dump_compact(value).size();
    return;
  }
  // The two brackets always count; n elements add n-1 commas. An empty container stays compact, so
  // it adds no extra.
  compact += 2;
  if (value.empty()) return;
  const std::size_t elements = value.size();
  compact += elements - 1;
  if (extra.size() <= level) extra.resize(level + 1, 0);
  // For [1,[2,3]]: compact is 9, extra[0] = 1 + 0 + 2·3 = 7 and extra[1] = 1 + 2 + 2·5 = 13.
  extra[level] += 1 + 2 * level + elements * (2 * level + 3 + (value.is_object() ? 1 : 0));
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Each object member adds its quoted key plus the colon.
    if (value.is_object()) compact += dump_key(it.key()).size() + 1;
    measure(*it, level + 1, compact, extra);
  }
}

void write_to_depth(const Json& value, std::size_t level, std::size_t depth, std::string& out) {
  // Scalars, empty containers and levels at or past `depth` are written compact, matching what
  // measure counts as compact.
  if (!value.is_structured() || value.empty() || level >= depth) {
    out += dump_compact(value);
    return;
  }
  const bool object = value.is_object();
  out += object ? "{\n" : "[\n";
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it != value.begin()) out += ",\n";
    out.append(2 * (level + 1), ' ');
    if (object) out.append(dump_key(it.key())).append(": ");
    write_to_depth(*it, level + 1, depth, out);
  }
  out += '\n';
  out.append(2 * level, ' ');
  out += object ? '}' : ']';
}

}  // namespace

// sizes[d] is the length of dump_pretty_to_depth(value, d): entry 0 is the compact size, and each
// later entry adds that level's extra. For [1,[2,3]] this gives {9, 16, 29}; any depth past the
// last entry yields the last size.
std::vector<std::size_t> pretty_sizes_by_depth(const Json& value) {
  std::size_t compact = 0;
  std::vector<std::size_t> extra;
  measure(value, 0, compact, extra);
  std::vector<std::size_t> sizes{compact};
  for (std::size_t added : extra) sizes.push_back(sizes.back() + added);
  return sizes;
}

std::string dump_pretty_to_depth(const Json& value, std::size_t depth) {
  std::string out;
  write_to_depth(value, 0, depth, out);
  return out;
}

DesktopError json_error(std::string description) {
  return DesktopError::json(JsonError{std::move(description), std::nullopt});
}

VoidResult require_record_object(const Json& value, std::string_view record) {
  if (value.is_object()) return {};
  return fail(json_error(fmt::format("invalid type: {}, expected struct {}", type_word(value), record)));
}

template <class J>
Result<const J*> require_member(const J& object, std::string_view key) {
  // A holder that is not an object is reported as a type error naming the member that was wanted.
  if (!object.is_object()) return fail(type_error(object, key, "a map"));
  auto it = object.find(key);
  if (it == object.end()) return fail(json_error(fmt::format("missing field `{}`", key)));
  return &*it;
}

template <class J>
Result<std::string> require_string(const J& object, std::string_view key) {
  auto member = require_member(object, key);
  if (!member) return fail(member.error());
  if (!(*member)->is_string()) return fail(type_error(**member, key, "a string"));
  return (*member)->template get<std::string>();
}

template <class J>
Result<std::uint64_t> require_u64(const J& object, std::string_view key) {
  auto member = require_member(object, key);
  if (!member) return fail(member.error());
  // Only values stored as unsigned pass, so a negative integer or a float such as 1.0 is a type
  // error.
  if (!(*member)->is_number_unsigned()) return fail(type_error(**member, key, "u64"));
  return (*member)->template get<std::uint64_t>();
}

template <class J>
Result<std::uint32_t> require_u32(const J& object, std::string_view key) {
  auto value = require_u64(object, key);
  if (!value) return fail(value.error());
  // 4294967295 passes; 4294967296 fails with an invalid-value text rather than being truncated.
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(json_error(fmt::format("invalid value: integer `{}`, expected u32 for member `{}`", *value, key)));
  }
  return static_cast<std::uint32_t>(*value);
}

template <class J>
Result<bool> require_bool(const J& object, std::string_view key) {
  auto member = require_member(object, key);
  if (!member) return fail(member.error());
  if (!(*member)->is_boolean()) return fail(type_error(**member, key, "a boolean"));
  return (*member)->template get<bool>();
}

template <class J>
Result<const J*> require_object(const J& object, std::string_view key) {
  auto member = require_member(object, key);
  if (!member) return fail(member.error());
  if (!(*member)->is_object()) return fail(type_error(**member, key, "a map"));
  return *member;
}

template <class J>
Result<std::optional<std::string>> optional_string(const J& object, std::string_view key) {
  if (!object.is_object()) return fail(type_error(object, key, "a map"));
  auto it = object.find(key);
  // An absent member and an explicit null both read as no value; any other non-string is a type
  // error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(type_error(*it, key, "a string"));
  return std::optional<std::string>(it->template get<std::string>());
}

// Explicit instantiations for both JSON types, so the template bodies can stay in this file.
#define BRENVO_JSON_INSTANTIATE(J)                                                          \
  template Result<const J*> require_member<J>(const J&, std::string_view);                  \
  template Result<std::string> require_string<J>(const J&, std::string_view);               \
  template Result<std::uint64_t> require_u64<J>(const J&, std::string_view);                \
  template Result<std::uint32_t> require_u32<J>(const J&, std::string_view);                \
  template Result<bool> require_bool<J>(const J&, std::string_view);                        \
  template Result<const J*> require_object<J>(const J&, std::string_view);                  \
  template Result<std::optional<std::string>> optional_string<J>(const J&, std::string_view);
BRENVO_JSON_INSTANTIATE(Json)
BRENVO_JSON_INSTANTIATE(OrderedJson)
#undef BRENVO_JSON_INSTANTIATE

}  // namespace brenvo::json
