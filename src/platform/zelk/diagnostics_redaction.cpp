#include "platform/zelk/diagnostics_redaction.hpp"

#include <nlohmann/json.hpp>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "support/ascii.hpp"
#include "support/atomic_file.hpp"
#include "support/utf8.hpp"
#include "support/yaml_directives.hpp"

namespace brenvo::diagnostics {
namespace {

constexpr std::size_t npos = std::string_view::npos;
bool is_word_of(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

std::string ascii_lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
bool is_quote(char c) { return c == '"' || c == '\''; }

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

// Whether `text` holds the indicator `c` at `at`, followed by a blank or the end (YAML's "- ",
// "? ", ": ").
bool indicator_at(std::string_view text, std::size_t at, char c) {
  return at < text.size() && text[at] == c && (at + 1 == text.size() || is_blank(text[at + 1]));
}

// The index just past the string token that starts with the quote at `begin` (the end of the
// text when it is unterminated).
std::size_t json_string_end(std::string_view text, std::size_t begin) {
  std::size_t i = begin + 1;
  while (i < text.size()) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return text.size();
}

// The name a JSON string token stands for; escapes decoded when the token is well formed.
std::string json_key_name(std::string_view token) {
  if (token.find('\\') != std::string_view::npos) {
    try {
      auto decoded = nlohmann::json::parse(token);
      if (decoded.is_string()) return decoded.get<std::string>();
    } catch (const nlohmann::json::exception&) {
      // fall through: judge the raw token
    }
  }
  if (token.size() >= 2 && token.back() == '"') return std::string(token.substr(1, token.size() - 2));
  return std::string(token.substr(1));
}

// From `i`, inside a quoted scalar opened by `quote`: the index just past its closing quote, or
// npos when the text ends first. A double-quoted scalar escapes with "\", a single-quoted one
// writes its quote twice.
std::size_t quote_close(std::string_view text, std::size_t i, char quote) {
  while (i < text.size()) {
    if (quote == '"' && text[i] == '\\') {
      i += 2;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the body of a double-quoted YAML scalar (between its quotes) stands for: YAML's escapes,
// JSON's among them, decoded ("api\x4bey" is "apiKey"). An unknown escape stays as written.
std::string decode_double_quoted(std::string_view body) {
  static constexpr std::string_view kEscapes = "0abt\tnvfre \"/\\";
  static constexpr std::string_view kMeanings = std::string_view("\0\a\b\t\t\n\v\f\r\x1b \"/\\", 14);
  static constexpr std::string_view kNamedEscapes = "N_LP";
  static constexpr std::array<char32_t, 4> kNamedMeanings = {0x85, 0xA0, 0x2028, 0x2029};
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[i + 1];
    if (auto simple = kEscapes.find(e); simple != std::string_view::npos) {
      out += kMeanings[simple];
      ++i;
      continue;
    }
    if (auto named = kNamedEscapes.find(e); named != std::string_view::npos) {
      utf8::append(out, kNamedMeanings[named]);
      ++i;
      continue;
    }
    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    char32_t code = 0;
    bool decoded = digits != 0 && i + 2 + digits <= body.size();
    for (std::size_t k = 0; decoded && k < digits; ++k) {
      const int digit = hex_digit(body[i + 2 + k]);
      decoded = digit >= 0;
      code = code * 16 + static_cast<char32_t>(decoded ? digit : 0);
    }
    if (!decoded) {
      out += body[i];
      continue;
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    utf8::append(out, code);
    i += 1 + digits;
  }
  return out;
}

// The name a scalar token stands for: quotes and escapes undone.
std::string scalar_name(std::string_view token) {
  if (token.empty() || !is_quote(token.front())) return std::string(token);
  const char quote = token.front();
  std::size_t close = quote_close(token, 1, quote);
  std::string_view body = token.substr(1, (close == npos ? token.size() : close - 1) - 1);
  if (quote == '"') return decode_double_quoted(body);
  std::string name;
  for (std::size_t i = 0; i < body.size(); ++i) {
    name += body[i];
    if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;  // '' stands for one quote
  }
  return name;
}

// Past a node's properties, tags ("!!str", "!local") and anchors ("&name"), and the blanks after.
// Before a key, a word that ends with ":" is taken for the key, as it was before properties were
// known ("&token: v").
std::size_t skip_properties(std::string_view line, std::size_t i, bool before_key = false) {
  while (i < line.size() && (line[i] == '!' || line[i] == '&')) {
    std::size_t end = i;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (before_key && line[end - 1] == ':') break;
    i = skip_blanks(line, end);
  }
  return i;
}

struct YamlLine {
  std::size_t indent = 0;       // leading blanks
  std::size_t body = 0;         // where the content starts after "- " / "# " markers
  std::optional<std::string> key;  // quotes and escapes undone
  std::size_t colon = 0;        // valid when key is set
  std::size_t value_begin = 0;  // valid when key is set: after the colon and its blanks
};

// One line, without its line break.
YamlLine parse_yaml_line(std::string_view line) {
  YamlLine parsed;
  parsed.indent = skip_blanks(line, 0);
  std::size_t i = parsed.indent;
  // Sequence markers and comment markers ("- key: v", "# key: v", "- - key: v").
  while (i < line.size() && (line[i] == '-' || line[i] == '#') &&
         (i + 1 == line.size() || is_blank(line[i + 1]) || line[i] == '#')) {
    i = skip_blanks(line, i + 1);
  }
  parsed.body = i;
  i = skip_properties(line, i, true);  // a key may have them too ("&a apiKey: v")
  if (i >= line.size()) return parsed;
  std::size_t colon = npos;
  std::string key;
  if (is_quote(line[i])) {
    std::size_t close = quote_close(line, i + 1, line[i]);
    if (close == npos) return parsed;
    std::size_t after = skip_blanks(line, close);
    if (after >= line.size() || line[after] != ':') return parsed;
    key = scalar_name(line.substr(i, close - i));
    colon = after;
  } else {
    for (std::size_t j = i; j < line.size(); ++j) {
      if (line[j] == '#' && j > i && is_blank(line[j - 1])) break;  // a comment follows
      if (line[j] == ':' && (j + 1 == line.size() || is_blank(line[j + 1]))) {
        colon = j;
        break;
      }
    }
    if (colon == npos) return parsed;
    std::size_t end = colon;
    while (end > i && is_blank(line[end - 1])) --end;
    key = std::string(line.substr(i, end - i));
  }
  parsed.key = std::move(key);
  parsed.colon = colon;
  parsed.value_begin = skip_blanks(line, colon + 1);
  return parsed;
}

// Outside flow collections: whether a bracket or a quote at `at` begins a node (a flow collection,
// a quoted scalar) rather than standing inside a plain scalar: it comes first on its line, or
// after a key's ":", a "-" or "?" that stands alone ("- [", "? {"), or (a bracket only) the "#"
// that begins a comment ("# {token: t}"), with perhaps a node's properties between
// ("apiKey: &k {"). A collection may follow its ":" right away ("apiKey:{"). A bracket or a comma
// before it stands in a plain scalar ("a, [b", "x[{"), or the collection it closed ended the
// node. A scan back goes over blanks and the words that each follow a blank, and stops at the
// previous bracket or quote that began a node: a line is read at most twice, however many of
// them it holds.
bool begins_a_node(std::string_view text, std::size_t at) {
  const bool bracket = !is_quote(text[at]);
  std::size_t i = at;
  for (;;) {
    const std::size_t before_blanks = i;
    while (i > 0 && is_blank(text[i - 1])) --i;
    if (i == 0 || is_line_break(text[i - 1])) return true;
    const bool blank_between = i < before_blanks;
    const bool standalone = i == 1 || is_blank(text[i - 2]) || is_line_break(text[i - 2]);
    switch (text[i - 1]) {
      case ':': return blank_between || (bracket && at == before_blanks);
      case '#': return bracket && standalone;
      case '-':
      case '?': return blank_between && standalone;
      default: break;
    }
    // Anything else before it is a node's property only when a blank stands between.
    if (!blank_between) return false;
    std::size_t token = i;
    while (token > 0 && !is_blank(text[token - 1]) && !is_line_break(text[token - 1]) &&
           !is_flow_indicator(text[token - 1])) {
      --token;
    }
    if (token == i || (text[token] != '!' && text[token] != '&')) return false;
    i = token;
  }
}

// A line inside a secret's block: everything after the markers. A key goes too, since a secret
// may be written as one ("tokens:\n  sk-live-x: admin"), but it stays a key, so the layout shows.
std::string redact_block_line(std::string_view line, const YamlLine& parsed) {
  if (parsed.body >= line.size()) return std::string(line);
  std::string out(line.substr(0, parsed.body));
  out += kRedacted;
  if (parsed.key) {
    out += ':';
    if (parsed.value_begin < line.size()) {
      out += ' ';
      out += kRedacted;
    }
  }
  return out;
}

// A line that is all value: its indentation stays.
std::string redact_whole_line(std::string_view line) {
  std::size_t indent = skip_blanks(line, 0);
  if (indent == line.size()) return std::string(line);
  return std::string(line.substr(0, indent)) + std::string(kRedacted);
}

// The end of the quoted scalar opening at `begin` (after its closing quote); an unterminated one
// ends with its line. A scan for an end that never comes reads the rest of the text, but one pass
// meets that at most once for each kind of quote: a quote that opens a later scalar follows no
// backslash, so it would have ended that scan, unless it opens a run of single quotes, which then
// holds its own end.
std::size_t quoted_end(std::string_view text, std::size_t begin) {
  if (std::size_t close = quote_close(text, begin + 1, text[begin]); close != npos) return close;
  std::size_t line_end = text.find_first_of("\r\n", begin);
  return line_end == std::string_view::npos ? text.size() : line_end;
}

// The end of a plain scalar inside a flow collection: before a flow indicator, a line break, a
// ": " (or ":" before an indicator) or a " #" comment, trailing blanks left out.
std::size_t plain_end(std::string_view text, std::size_t begin) {
  std::size_t i = begin;
  while (i < text.size()) {
    char c = text[i];
    if (is_line_break(c) || is_flow_indicator(c)) break;
    if (c == ':' && (i + 1 == text.size() || is_blank(text[i + 1]) || is_line_break(text[i + 1]) ||
                     is_flow_indicator(text[i + 1]))) {
      break;
    }
    if (c == '#' && i > begin && is_blank(text[i - 1])) break;
    ++i;
  }
  while (i > begin && is_blank(text[i - 1])) --i;
  return i;
}

// The end of a plain value inside a flow collection, which goes on over the lines below
// ("apiKey: part1\n  part2}"), but not into a line that begins with an indicator or with a key of
// its own. A line read in vain is read once more by the caller, so the text is read at most twice.
std::size_t plain_value_end(std::string_view text, std::size_t begin) {
  std::size_t end = plain_end(text, begin);
  for (;;) {
    std::size_t i = skip_blanks(text, end);
    if (i >= text.size() || !is_line_break(text[i])) return end;
    while (i < text.size() && (is_blank(text[i]) || is_line_break(text[i]))) ++i;
    if (i >= text.size() || is_flow_indicator(text[i]) || text[i] == '#' || text[i] == ':') return end;
    const std::size_t next = plain_end(text, i);
    const std::size_t after = skip_blanks(text, next);
    if (next == i || (after < text.size() && text[after] == ':')) return end;
    end = next;
  }
}

char closing_bracket(char opening) { return opening == '{' ? '}' : ']'; }

// For brackets and quotes at the top level, what their line says of them: whether one stands right
// where the value of a secret-looking key begins ("apiKey: {", "apiKey: &k ["), as
// `parse_yaml_line` reads the line up to that bracket, and whether the line is a comment. Each line
// is read once, however many brackets it holds, so a long line of them costs no more than its
// length.
class LineKeys {
 public:
  explicit LineKeys(std::string_view text) : text_(text) {}

  // `at` never goes back between calls (of either function).
  bool commented_at(std::size_t at) {
    locate(at);
    if (!read_) read_line();
    return line_.substr(parsed_.indent, parsed_.body - parsed_.indent).find('#') != npos;
  }

  // `at` never goes back between calls.
  bool secret_value_at(std::size_t at) {
    locate(at);
    if (!read_) read_line();
    const std::size_t p = at - line_start_;  // the length of the line up to the bracket
    // The markers (or the whole line) reach the bracket, or a "-" right before it is a marker.
    if (parsed_.body >= p || (parsed_.body + 1 == p && line_[parsed_.body] == '-')) return false;
    // The key's own ":" stands before the bracket, unless the bracket follows a ":" right away
    // ("apiKey:{"): then that ":" is, and a key that runs up to it looks secret when it holds a
    // secret word.
    if (parsed_.key && parsed_.colon < p) return secret_ && value_ == p;
    return line_[p - 1] == ':' && is_secret_key(line_.substr(parsed_.body, p - 1 - parsed_.body));
  }

 private:
  void locate(std::size_t at) {
    std::size_t line_break = text_.substr(scanned_, at - scanned_).find_last_of("\r\n");
    if (line_break != npos) {
      line_start_ = scanned_ + line_break + 1;
      read_ = false;
    }
    scanned_ = at;
  }

  void read_line() {
    read_ = true;
    std::size_t end = text_.find_first_of("\r\n", line_start_);
    line_ = text_.substr(line_start_, end == npos ? npos : end - line_start_);
    parsed_ = parse_yaml_line(line_);
    secret_ = parsed_.key && is_secret_key(*parsed_.key);
    value_ = parsed_.key ? skip_properties(line_, parsed_.value_begin) : npos;
  }

  std::string_view text_;
  std::size_t scanned_ = 0;     // every position in [line_start_, scanned_] lies on the line below
  std::size_t line_start_ = 0;
  bool read_ = false;           // the members below describe that line
  std::string_view line_;
  YamlLine parsed_;
  bool secret_ = false;         // the line's key looks secret
  std::size_t value_ = npos;    // where its value begins, past its properties
};

struct FlowRedaction {
  std::string text;
  // One flag per line of `text`: the line begins inside a flow collection.
  std::vector<bool> line_starts_in_flow;
};

// Flow collections ("{id: hub, apiKey: x}", "[{token: y}]"), on one line or across several: the
// value of every secret-looking key inside one is replaced, at any depth, and so is a whole
// collection that is the value of a secret-looking key, up to its closing bracket (one that never
// closes takes the rest of the text). A replaced value that spanned lines keeps its line breaks,
// so the text keeps its lines. One pass: every scan ahead is consumed by the pass.
FlowRedaction redact_flow_collections(std::string_view text) {
  FlowRedaction result;
  result.line_starts_in_flow.push_back(false);
  std::string& out = result.text;
  out.reserve(text.size());
  std::vector<char> open;  // the closing bracket of each open collection
  // While inside the collection that is a secret's value: the count of open collections with it;
  // everything up to its closing bracket goes but the line breaks. 0 otherwise.
  std::size_t secret_level = 0;
  auto emit = [&](std::string_view span) {
    for (char c : span) {
      if (secret_level != 0 && !is_line_break(c)) continue;
      // A line ends at LF, CR LF or a lone CR. The secret's own collection does not count: its
      // lines are left empty.
      const bool new_line = c == '\r' || (c == '\n' && (out.empty() || out.back() != '\r'));
      out += c;
      if (new_line) result.line_starts_in_flow.push_back((secret_level != 0 ? secret_level - 1 : open.size()) > 0);
    }
  };
  // A redacted value: the marker, then the line breaks the value held.
  auto emit_redacted = [&](std::string_view value) {
    out += kRedacted;
    for (char c : value) {
      if (is_line_break(c)) emit(std::string_view(&c, 1));
    }
  };
  auto open_collection = [&](char c, bool secret) {
    open.push_back(closing_bracket(c));
    if (secret) {
      secret_level = open.size();
      out += kRedacted;
    } else {
      emit(std::string_view(&c, 1));
    }
  };

  LineKeys line_keys(text);
  bool explicit_key = false;  // a "?" came: the next scalar is a key, whose ":" may be on a later line
  // Where the comment ends that the open collections began in: they end with it.
  std::size_t comment_end = npos;
  std::array<bool, 2> unclosed{};  // a single-quoted, a double-quoted scalar found no end
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (i >= comment_end) {
      open.clear();
      secret_level = 0;
      comment_end = npos;
    }
    if (open.empty()) {
      bool secret = false;
      if ((c == '{' || c == '[') && begins_a_node(text, i) &&
          // Right after a ":" it opens a collection only as a secret's value ("apiKey:{"); YAML
          // reads "a:{b" as a plain scalar.
          ((secret = line_keys.secret_value_at(i)) || i == 0 || text[i - 1] != ':')) {
        std::size_t before = i;
        while (before > 0 && is_blank(text[before - 1])) --before;
        if (line_keys.commented_at(i) || (before > 0 && text[before - 1] == '#')) {
          comment_end = text.find_first_of("\r\n", i);
        }
        // A collection that is the value of a secret-looking key ("apiKey: {...}") goes whole.
        open_collection(c, secret);
        explicit_key = false;
      } else if (is_quote(c) && !unclosed[c == '"'] && begins_a_node(text, i) && !line_keys.commented_at(i)) {
        // A quoted scalar, perhaps over several lines: what looks like a collection in it is none
        // ("note: \"usage: {name\""). One that never closes is read as if it were no scalar;
        // later ones of its kind are not looked for again, so the rest of the text is read once.
        const std::size_t end = quote_close(text, i + 1, c);
        if (end == npos) {
          unclosed[c == '"'] = true;
          emit(text.substr(i, 1));
          ++i;
        } else {
          emit(text.substr(i, end - i));
          i = end;
        }
        continue;
      } else {
        emit(text.substr(i, 1));
      }
      ++i;
      continue;
    }

    // Inside collections. One begun in a comment ends with it: nothing here reads past that.
    const std::string_view scope = comment_end == npos ? text : text.substr(0, comment_end);
    if (c == '{' || c == '[') {
      open_collection(c, false);
      explicit_key = false;
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      open.pop_back();
      if (secret_level > open.size()) {
        secret_level = 0;  // the secret's closing bracket goes with it
      } else {
        emit(scope.substr(i, 1));
      }
      explicit_key = false;
      ++i;
      continue;
    }
    if (c == '?' && (i + 1 == scope.size() || is_blank(scope[i + 1]) || is_line_break(scope[i + 1]))) {
      explicit_key = true;
      emit(scope.substr(i, 1));
      ++i;
      continue;
    }
    if (c == ',' || c == ':' || c == '?' || is_blank(c) || is_line_break(c)) {
      if (c == ',' || c == ':') explicit_key = false;
      emit(scope.substr(i, 1));
      ++i;
      continue;
    }
    if (c == '#' && (i == 0 || is_blank(scope[i - 1]) || is_line_break(scope[i - 1]))) {
      std::size_t line_end = scope.find_first_of("\r\n", i);
      if (line_end == std::string_view::npos) line_end = scope.size();
      emit(scope.substr(i, line_end - i));
      i = line_end;
      continue;
    }

    // A scalar: a key when a colon follows it.
    const bool quoted = is_quote(c);
    std::size_t end = quoted ? quoted_end(scope, i) : plain_end(scope, i);
    if (end == i) end = i + 1;
    const std::string_view token = scope.substr(i, end - i);
    std::size_t colon = end;
    while (colon < scope.size() && (is_blank(scope[colon]) || (explicit_key && is_line_break(scope[colon])))) ++colon;
    explicit_key = false;
    emit(token);
    i = end;
    if (colon >= scope.size() || scope[colon] != ':') continue;
    emit(scope.substr(i, colon + 1 - i));
    i = colon + 1;
    if (secret_level != 0 || !is_secret_key(scalar_name(token))) continue;
    auto skip_separation = [&](std::size_t at) {
      while (at < scope.size() && (is_blank(scope[at]) || is_line_break(scope[at]))) ++at;
      return at;
    };
    const std::size_t value = skip_separation(i);
    if (value >= scope.size() || scope[value] == ',' || scope[value] == '}' || scope[value] == ']') continue;
    emit(scope.substr(i, value - i));
    // The node past its properties ("apiKey: &k [a]"), which go with it.
    std::size_t node = value;
    while (node < scope.size() && (scope[node] == '!' || scope[node] == '&')) {
      while (node < scope.size() && !is_blank(scope[node]) && !is_line_break(scope[node]) &&
             !is_flow_indicator(scope[node])) {
        ++node;
      }
      node = skip_separation(node);
    }
    if (node < scope.size() && (scope[node] == '{' || scope[node] == '[')) {
      open_collection(scope[node], true);
      emit(scope.substr(value, node - value));  // only its line breaks, inside the secret
      i = node + 1;
      continue;
    }
    const std::size_t end_of_value =
        node < scope.size() && is_quote(scope[node]) ? quoted_end(scope, node) : plain_value_end(scope, value);
    emit_redacted(scope.substr(value, end_of_value - value));
    i = end_of_value;
  }
  return result;
}

// What the lines below a secret-looking key hold, as far as they belong to its value.
enum class Below {
  kNothing,
  kNode,       // the value starts below ("apiKey:", "apiKey: &k"): more indented lines, and a
               // sequence at the key's own column ("tokens:\n- a")
  kLiteral,    // a block scalar ("apiKey: |"): more indented lines
  kContinued,  // a value begun on the key's line, which may go on over lines indented past the key
};

struct SecretValue {
  Below below = Below::kNothing;
  std::size_t indent = 0;  // the leading blanks of the key's line
  std::size_t column = 0;  // where the key begins on it (after "- " markers)
  bool commented = false;  // the key's line is a comment ("# apiKey: x")
  char quote = 0;          // a quoted scalar of the value that has not closed yet: the lines up to
                           // its closing quote are all value, whatever their indentation
};

// "? key" on a line of its own: its value follows on a line ": value" at the same column.
struct ExplicitKey {
  bool open = false;
  std::size_t column = 0;
  bool secret = false;
};

// Whether a line (not blank) can begin nothing of its own: it is no key, no "- " entry, no
// comment, no "? " or ": " of an explicit key and no document marker. Such a line is no sibling of
// the key above it, whatever its indentation, and a reader that takes it at all takes it as more
// of that key's value (a scalar or a collection written below its tag or anchor, at the key's
// column).
bool continues_a_value(std::string_view line, const YamlLine& parsed) {
  const std::size_t i = parsed.indent;
  if (parsed.key || line[i] == '#' || indicator_at(line, i, '-') || indicator_at(line, i, '?') ||
      indicator_at(line, i, ':')) {
    return false;
  }
  const bool marker = i == 0 && (line.starts_with("---") || line.starts_with("...")) &&
                      (line.size() == 3 || is_blank(line[3]));
  return !marker;
}

// Whether a line (not blank) still belongs to the value of a secret key.
bool belongs_to(const SecretValue& secret, std::string_view line, const YamlLine& parsed, bool in_flow) {
  // A flow collection that is still open began on the key's line or on a line of the value.
  if (in_flow) return true;
  if (secret.below == Below::kNothing) return false;
  if (!secret.commented && parsed.indent >= secret.indent && continues_a_value(line, parsed)) return true;
  switch (secret.below) {
    case Below::kNothing: return false;
    case Below::kNode:
      return parsed.indent > secret.indent ||
             (parsed.indent == secret.column && indicator_at(line, parsed.indent, '-'));
    case Below::kLiteral: return parsed.indent > secret.indent;
    // A key or an entry left of a key that follows "- " is that key's sibling.
    case Below::kContinued: return parsed.indent > secret.column;
  }
  return false;
}

// The line of a secret-looking key, its value beginning at `value_begin`: the value on it goes
// (a block scalar's indicator stays), and `secret` learns what of the lines below is value.
std::string redact_secret_key_line(std::string_view line, const YamlLine& parsed, std::size_t column,
                                   std::size_t value_begin, SecretValue& secret) {
  const bool commented = line.substr(parsed.indent, parsed.body - parsed.indent).find('#') != npos;
  secret = SecretValue{Below::kContinued, parsed.indent, column, commented, 0};
  const std::size_t value = skip_properties(line, value_begin);
  if (value >= line.size() || line[value] == '#') {
    secret.below = Below::kNode;
  } else if (line[value] == '|' || line[value] == '>') {
    secret.below = Below::kLiteral;
  } else if (!commented && is_quote(line[value]) && quote_close(line, value + 1, line[value]) == npos) {
    secret.quote = line[value];  // a comment's quote ends with the comment
  }
  const std::string_view written = line.substr(value_begin);
  if (written.empty() || written.front() == '#' || written.front() == '|' || written.front() == '>') {
    return std::string(line);
  }
  return std::string(line.substr(0, value_begin)) + std::string(kRedacted);
}

// An entry of an environment list whose name looks secret ("- name: API_KEY"): its "value" at
// the name's column is a secret's value.
struct SecretPair {
  bool open = false;
  std::size_t column = 0;
};

constexpr std::array<std::string_view, 5> kPairNames = {"name", "key", "env", "variable", "header"};
constexpr std::array<std::string_view, 2> kPairValues = {"value", "val"};

// The plain or quoted scalar a line holds as its value (comments and trailing blanks left out).
std::string line_scalar(std::string_view line, std::size_t at) {
  at = skip_properties(line, at);
  if (at >= line.size()) return {};
  if (is_quote(line[at])) return scalar_name(line.substr(at, quoted_end(line, at) - at));
  std::size_t end = at;
  while (end < line.size() && !(line[end] == '#' && end > at && is_blank(line[end - 1]))) ++end;
  while (end > at && is_blank(line[end - 1])) --end;
  return std::string(line.substr(at, end - at));
}

// One line of the text after the flow pass: `in_flow` when it begins inside a flow collection.
std::string redact_yaml_line(std::string_view line, bool in_flow, SecretValue& secret, ExplicitKey& explicit_key,
                             SecretPair& pair) {
  if (secret.quote != 0) {
    if (quote_close(line, 0, secret.quote) != npos) secret.quote = 0;
    return redact_whole_line(line);
  }
  const YamlLine parsed = parse_yaml_line(line);
  const bool blank = parsed.indent == line.size();
  if (blank) return std::string(line);
  if (secret.below != Below::kNothing) {
    if (belongs_to(secret, line, parsed, in_flow)) {
      // A line inside a collection of the value is all value, whatever it looks like.
      if (secret.below == Below::kContinued || in_flow) return redact_whole_line(line);
      if (secret.below == Below::kNode) {
        // A quoted scalar that opens here may go on below, at any indentation.
        std::size_t value = skip_properties(line, parsed.key ? parsed.value_begin : parsed.body);
        if (value < line.size() && is_quote(line[value]) && quote_close(line, value + 1, line[value]) == npos) {
          secret.quote = line[value];
        }
      }
      return redact_block_line(line, parsed);
    }
    if (line[parsed.indent] == '#') {
      // A comment ends no value, whatever its indentation. Among the entries of a value below its
      // key it may be an entry put aside ("# - sk-old"): it goes. Elsewhere only what it says
      // of a secret goes.
      if (secret.below == Below::kNode && parsed.indent >= secret.indent) return redact_block_line(line, parsed);
      if (!parsed.key || !is_secret_key(*parsed.key) || parsed.value_begin >= line.size()) return std::string(line);
      return std::string(line.substr(0, parsed.value_begin)) + std::string(kRedacted);
    }
    secret.below = Below::kNothing;
  }
  // A flow collection's lines were dealt with by the flow pass: their "key: value" shapes are
  // pieces of that collection.
  if (in_flow) return std::string(line);

  if (explicit_key.open) {
    if (parsed.body == explicit_key.column && indicator_at(line, parsed.body, ':')) {
      explicit_key.open = false;
      if (explicit_key.secret) {
        return redact_secret_key_line(line, parsed, parsed.body, skip_blanks(line, parsed.body + 1), secret);
      }
      return std::string(line);
    }
    if (parsed.indent > explicit_key.column) {
      explicit_key.secret = explicit_key.secret || is_secret_key(line);  // a key written over several lines
    } else {
      explicit_key.open = false;
    }
  }
  if (indicator_at(line, parsed.body, '?')) {
    std::string_view name = line.substr(skip_blanks(line, parsed.body + 1));
    explicit_key = ExplicitKey{true, parsed.body, is_secret_key(name) || is_secret_key(scalar_name(name))};
  }
  if (pair.open && parsed.indent < pair.column) pair.open = false;
  if (parsed.key && is_word_of(kPairNames, ascii_lowered(*parsed.key)) &&
      is_secret_key(line_scalar(line, parsed.value_begin))) {
    pair = SecretPair{true, parsed.body};
  } else if (pair.open && parsed.key && parsed.body == pair.column && is_word_of(kPairValues, ascii_lowered(*parsed.key))) {
    return redact_secret_key_line(line, parsed, parsed.body, parsed.value_begin, secret);
  }
  if (parsed.key && is_secret_key(*parsed.key)) {
    return redact_secret_key_line(line, parsed, parsed.body, parsed.value_begin, secret);
  }
  return std::string(line);
}

// ----- Secrets in printed text: what a program prints, and the strings of the profile files -----

// A character of a name in printed settings ("apiKey", "MODEL_API_KEY", "api-key", "proxy.token").
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_printed_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// Where a plain value in printed settings ends: at a blank, a line break, a quote, or what
// separates values (",", ";", "&" in a query, a closing bracket).
bool ends_printed_value(char c) {
  return is_blank(c) || is_line_break(c) || is_printed_quote(c) || c == ',' || c == ';' || c == '&' || c == '}' ||
         c == ']' || c == ')';
}

// Where the user information of a URL ends, at the latest: where its host's path, query or
// fragment begins, or where the URL itself ends in running text.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || is_blank(c) || is_line_break(c) || is_printed_quote(c) || c == '<' ||
         c == '>' || c == '\\';
}

// What may stand in the user information of a URL written without its scheme ("user:pw@host").
bool is_userinfo_char(char c) {
  return !(is_blank(c) || is_line_break(c) || is_printed_quote(c) || c == '/' || c == '@' || c == '<' || c == '>' ||
           c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ';' || c == '\\' ||
           c == '=');
}

// Past a terminal's escape sequence (a colour: "\x1b[32m") at `i`, or `i` when there is none.
std::size_t skip_escape(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size() || text[i] != '\x1b' || text[i + 1] != '[') return i;
  std::size_t j = i + 2;
  while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x3F) ++j;
  if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) return j + 1;
  return i;
}

// Past blanks and colours.
std::size_t skip_printed_blanks(std::string_view text, std::size_t i) {
  for (;;) {
    const std::size_t before = i;
    i = skip_escape(text, skip_blanks(text, i));
    if (i == before) return i;
  }
}

// Past one line break (LF, CR LF or a lone CR) at `i`, or `i` when there is none.
std::size_t skip_line_break(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
  if (i < text.size() && text[i] == '\n') return i + 1;
  return i;
}

std::size_t line_end_from(std::string_view text, std::size_t i) {
  const std::size_t end = text.find_first_of("\r\n", i);
  return end == npos ? text.size() : end;
}

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";

// Finds what of a printed text is secret, left to right in one pass: a rule that hides a stretch
// goes on after it, and one that looks back never reads past the last stretch hidden or over more
// than a name's characters, so that each character is read a bounded number of times.
class PrintedSecrets {
 public:
  // `yaml`: the text is a YAML file, whose "key: # comment", "key: |" and "key: &anchor" hold no
  // value on their line (the YAML pass dealt with what lies below).
  PrintedSecrets(std::string_view text, bool yaml) : text_(text), yaml_(yaml) {}

  std::vector<std::pair<std::size_t, std::size_t>> find() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      std::size_t next = i + 1;
      if (c == '-' && text_.substr(i).starts_with(kPemBegin)) {
        next = private_key(i);
      } else if (c == ':' && text_.substr(i).starts_with("://")) {
        next = url(i);
      } else if (c == ':' || c == '=') {
        next = setting(i);
      } else if (c == '@') {
        next = bare_user_information(i);
      } else if (c == '-') {
        next = flag(i);
      }
      i = std::max(next, i + 1);
    }
    return std::move(spans_);
  }

 private:
  void hide(std::size_t begin, std::size_t end) {
    if (begin < floor_ || end <= begin) return;
    if (text_.substr(begin, end - begin) == kRedacted) {
      floor_ = end;
      return;
    }
    spans_.emplace_back(begin, end);
    floor_ = end;
  }

  // "-----BEGIN ... PRIVATE KEY-----" up to the end line with the same label, whatever stands
  // between (line breaks, "\n" escapes, the quotes and "+" of a string split over lines). A
  // block that never ends takes the rest of the text.
  std::size_t private_key(std::size_t at) {
    const std::size_t label = at + kPemBegin.size();
    const std::size_t label_end = text_.find(kPemDashes, label);
    if (label_end == npos || label_end - label > 64) return label;
    const std::string_view name = text_.substr(label, label_end - label);
    if (name.find("PRIVATE KEY") == npos || name.find_first_of("\r\n") != npos) return label;
    std::size_t end = text_.find(std::string(kPemEnd) + std::string(name) + std::string(kPemDashes), label_end);
    if (end == npos) {
      end = text_.size();
    } else {
      end += kPemEnd.size() + name.size() + kPemDashes.size();
    }
    hide(at, end);
    return end;
  }

  // "scheme://user:password@host": the whole user information goes, the name too, since a token
  // is often written there alone ("https://<token>@host"). A password may hold a "/".
  std::size_t url(std::size_t at) {
    const std::size_t authority = at + 3;
    const bool scheme = at > 0 && is_alnum(text_[at - 1]);
    std::size_t end = authority;
    std::size_t last_at = npos;
    std::size_t colon = npos;
    for (; end < text_.size() && !ends_authority(text_[end]); ++end) {
      if (text_[end] == '@') last_at = end;
      if (text_[end] == ':' && colon == npos) colon = end;
    }
    if (scheme && last_at == npos && colon != npos && end < text_.size() && text_[end] == '/') {
      // "user:pa/ss@host": what follows the ":" is no port, and an "@" comes before the URL ends.
      const std::string_view port = text_.substr(colon + 1, end - colon - 1);
      const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char d) { return d >= '0' && d <= '9'; });
      if (!port.empty() && !digits) {
        for (std::size_t j = end; j < text_.size() && j < end + 256; ++j) {
          const char d = text_[j];
          if (is_blank(d) || is_line_break(d) || is_printed_quote(d) || d == '<' || d == '>') break;
          if (d == '@') {
            last_at = j;
            break;
          }
        }
      }
    }
    if (scheme && last_at != npos && last_at > authority) hide(authority, last_at);
    // The next URL may begin inside this one's authority ("http://proxy=https://user@host").
    return authority;
  }

  // "user:password@host" without a scheme (a proxy setting, a command's argument).
  std::size_t bare_user_information(std::size_t at) {
    if (at + 1 >= text_.size() || !is_alnum(text_[at + 1])) return at + 1;
    std::size_t begin = at;
    while (begin > floor_ && at - begin < 256 && is_userinfo_char(text_[begin - 1])) --begin;
    if (begin >= 2 && text_[begin - 1] == '/' && text_[begin - 2] == '/') return at + 1;  // the URL's own
    const std::size_t found = text_.substr(begin, at - begin).find(':');
    const std::size_t colon = found == npos ? npos : begin + found;
    if (colon == npos || colon == begin || colon + 1 == at) return at + 1;
    hide(begin, at);
    return at + 1;
  }

  // The end of a quoted text whose opening quote is at `open` (escaped when `escaped`: \" inside
  // a JSON string), on its own line; npos when the line ends first.
  std::size_t closing_quote(std::size_t open, bool escaped) const {
    const char quote = text_[open];
    std::size_t j = open + 1;
    while (j < text_.size() && !is_line_break(text_[j])) {
      if (escaped ? text_[j] == '\\' && j + 1 < text_.size() && text_[j + 1] == quote : text_[j] == quote) return j;
      j += !escaped && text_[j] == '\\' && j + 1 < text_.size() && !is_line_break(text_[j + 1]) ? 2 : 1;
    }
    return npos;
  }

  // From the bracket at `open`: just past the bracket that closes it, quotes minded (a quote ends
  // with its line); the end of the text when none does.
  std::size_t balanced_end(std::size_t open) const {
    std::size_t depth = 0;
    for (std::size_t j = open; j < text_.size(); ++j) {
      const char c = text_[j];
      if (const std::size_t past = skip_escape(text_, j); past != j) {
        j = past - 1;  // a colour's "[" opens nothing
        continue;
      }
      if (c == '{' || c == '[' || c == '(') {
        ++depth;
      } else if (c == '}' || c == ']' || c == ')') {
        if (--depth == 0) return j + 1;
      } else if (is_printed_quote(c)) {
        std::size_t k = j + 1;
        while (k < text_.size() && text_[k] != c && !is_line_break(text_[k])) k += text_[k] == '\\' ? 2 : 1;
        if (k >= text_.size()) return text_.size();
        if (text_[k] == c) j = k;
        else j = k - 1;  // the line break is read again as such
      }
    }
    return text_.size();
  }

  // A value: quoted (and maybe joined with "+" to more quoted pieces on the lines below), a
  // collection as `util.inspect` or JSON prints it ("{ a: 'x' }", "Map(1) { ... }", "[ ... ]"),
  // or plain: after "=" up to a blank or separator, after ":" (`multi_word`) to the line's end or
  // the quote that opened the text the name stands in (`enclosing`). Returns where it ends.
  std::size_t value(std::size_t at, bool multi_word, char enclosing, bool escaped_enclosing) {
    if (at >= text_.size() || is_line_break(text_[at])) return at;
    if (text_.substr(at).starts_with(kRedacted)) return at + kRedacted.size();
    if (yaml_ && (text_[at] == '#' || text_[at] == '&' || text_[at] == '!' || text_[at] == '*')) return at;
    if (yaml_ && (text_[at] == '|' || text_[at] == '>')) {
      std::size_t j = at + 1;
      while (j < text_.size() && (text_[j] == '+' || text_[j] == '-' || (text_[j] >= '1' && text_[j] <= '9'))) ++j;
      j = skip_blanks(text_, j);
      if (j >= text_.size() || is_line_break(text_[j]) || text_[j] == '#') return at;
    }
    const bool escaped_quote = text_[at] == '\\' && at + 1 < text_.size() && is_printed_quote(text_[at + 1]);
    if (escaped_quote || is_printed_quote(text_[at])) {
      const std::size_t open = escaped_quote ? at + 1 : at;
      const std::size_t body = open + 1;
      std::size_t close = closing_quote(open, escaped_quote);
      if (close == npos) {
        const std::size_t end = line_end_from(text_, body);
        hide(body, end);
        return end;
      }
      // "'piece\n' +" on this line and "'piece'" on the next: one string.
      while (!escaped_quote) {
        std::size_t j = skip_printed_blanks(text_, close + 1);
        if (j >= text_.size() || text_[j] != '+') break;
        j = skip_line_break(text_, skip_printed_blanks(text_, j + 1));
        j = skip_printed_blanks(text_, j);
        if (j >= text_.size() || text_[j] != text_[open]) break;
        const std::size_t next = closing_quote(j, false);
        if (next == npos) break;
        close = next;
      }
      hide(body, close);
      return close;
    }
    if (text_[at] == '{' || text_[at] == '[') {
      const std::size_t end = balanced_end(at);
      hide(at, end);
      return end;
    }
    // A collection behind its kind's name: "Map(1) {", "Set(2) {", "Config {".
    {
      std::size_t j = at;
      while (j < text_.size() && (is_alnum(text_[j]) || text_[j] == '_')) ++j;
      if (j > at && j < text_.size() && text_[j] == '(') {
        std::size_t k = j + 1;
        while (k < text_.size() && text_[k] >= '0' && text_[k] <= '9') ++k;
        if (k < text_.size() && text_[k] == ')') j = k + 1;
      }
      const std::size_t open = skip_blanks(text_, j);
      if (j > at && open > j && open < text_.size() && (text_[open] == '{' || text_[open] == '[')) {
        const std::size_t end = balanced_end(open);
        hide(at, end);
        return end;
      }
    }
    std::size_t end = at;
    if (!multi_word) {
      while (end < text_.size() && !ends_printed_value(text_[end])) ++end;
    } else {
      end = line_end_from(text_, at);
      if (enclosing != 0) {
        for (std::size_t j = at; j < end; ++j) {
          if (text_[j] == enclosing && (!escaped_enclosing || text_[j - 1] == '\\')) {
            end = escaped_enclosing ? j - 1 : j;
            break;
          }
        }
      } else {
        // What closes the text around the setting stays ("{ token: abc }", "\"{token: t}\"").
        while (end > at && (is_blank(text_[end - 1]) || is_printed_quote(text_[end - 1]) || text_[end - 1] == '}' ||
                            text_[end - 1] == ']' || text_[end - 1] == ')' || text_[end - 1] == ',' ||
                            text_[end - 1] == ';')) {
          --end;
        }
      }
      while (end > at && is_blank(text_[end - 1])) --end;
    }
    hide(at, end);
    return end;
  }

  // "name: value", "name = value", "\"name\": value", "name=value" anywhere in a line.
  std::size_t setting(std::size_t sign) {
    const char c = text_[sign];
    if (c == '=' && ((sign + 1 < text_.size() && (text_[sign + 1] == '=' || text_[sign + 1] == '>')) ||
                     (sign > 0 && (text_[sign - 1] == '=' || text_[sign - 1] == '!' || text_[sign - 1] == '<' ||
                                   text_[sign - 1] == '>')))) {
      return sign + 1;
    }
    // The name before it, perhaps quoted ("\"apiKey\" :", "'token':", an escaped \"token\":).
    std::size_t name_end = sign;
    while (name_end > floor_ && is_blank(text_[name_end - 1])) --name_end;
    if (name_end > floor_ && is_printed_quote(text_[name_end - 1])) {
      --name_end;
      if (name_end > floor_ && text_[name_end - 1] == '\\') --name_end;
    }
    std::size_t name_begin = name_end;
    while (name_begin > floor_ && is_name_char(text_[name_begin - 1])) --name_begin;
    if (name_begin == name_end) return sign + 1;
    const std::string_view name = text_.substr(name_begin, name_end - name_begin);
    if (!is_secret_key(name)) return sign + 1;
    // A place in a source file ("at load (/app/token-store.js:42:13)") is no setting.
    if (c == ':' && sign + 1 < text_.size() && text_[sign + 1] >= '0' && text_[sign + 1] <= '9' &&
        name.find('.') != npos) {
      return sign + 1;
    }
    // The quote that opened the text the name stands in ("-H 'x-api-key: v'", "\"Authorization: v\"").
    char enclosing = 0;
    bool escaped_enclosing = false;
    std::size_t before = name_begin;
    if (name_end < sign && text_[name_end] != ':' && text_[name_end] != '=' && !is_blank(text_[name_end])) before = npos;
    if (before != npos && before > 0 && is_printed_quote(text_[before - 1]) &&
        !(name_end < text_.size() && text_[name_end] == text_[before - 1])) {
      enclosing = text_[before - 1];
      escaped_enclosing = before >= 2 && text_[before - 2] == '\\';
    }
    return value(skip_printed_blanks(text_, sign + 1), c == ':', enclosing, escaped_enclosing);
  }

  // "--api-key VALUE", "'--api-key', 'VALUE'" (a list as `util.inspect` prints it, perhaps over
  // lines), "- --api-key" then "- VALUE" (a YAML list): the argument after a secret-looking flag.
  std::size_t flag(std::size_t at) {
    if (at > 0 && !is_blank(text_[at - 1]) && !is_line_break(text_[at - 1]) && !is_printed_quote(text_[at - 1]) &&
        text_[at - 1] != '[' && text_[at - 1] != ',' && text_[at - 1] != '(') {
      return at + 1;
    }
    std::size_t j = at + 1;
    if (j < text_.size() && text_[j] == '-') ++j;
    const std::size_t name_begin = j;
    while (j < text_.size() && is_name_char(text_[j])) ++j;
    if (j == name_begin || !is_alnum(text_[name_begin]) || (name_begin == at + 1 && j - name_begin < 2)) return j;
    if (j < text_.size() && (text_[j] == '=' || text_[j] == ':')) return j;  // a setting: read as such
    if (!is_secret_key(text_.substr(name_begin, j - name_begin))) return j;
    // The flag's own closing quote, then what separates arguments.
    std::size_t k = j;
    if (at > 0 && is_printed_quote(text_[at - 1]) && k < text_.size() && text_[k] == text_[at - 1]) ++k;
    else if (at > 1 && text_[at - 2] == '\\' && is_printed_quote(text_[at - 1]) && k + 1 < text_.size() &&
             text_[k] == '\\' && text_[k + 1] == text_[at - 1]) {
      k += 2;
    }
    k = skip_printed_blanks(text_, k);
    if (k < text_.size() && text_[k] == ',') k = skip_printed_blanks(text_, k + 1);
    bool next_line = false;
    if (k < text_.size() && is_line_break(text_[k])) {
      next_line = true;
      k = skip_printed_blanks(text_, skip_line_break(text_, k));
      if (indicator_at(text_, k, '-')) {
        k = skip_printed_blanks(text_, k + 1);
      } else if (k >= text_.size() || !is_printed_quote(text_[k])) {
        return j;  // only an argument of the same list goes on below
      }
    }
    if (k >= text_.size() || is_line_break(text_[k]) || text_[k] == '-' || (next_line && text_[k] == '#')) return j;
    return value(k, false, 0, false);
  }

  std::string_view text_;
  bool yaml_ = false;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::size_t floor_ = 0;  // the end of the last stretch hidden: nothing before it is looked at again
};

// The text with each stretch replaced by "<redacted>" followed by the line breaks it held, so that
// the text keeps its lines.
std::string apply_spans(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : spans) {
    out.append(text.substr(copied, begin - copied));
    out += kRedacted;
    for (std::size_t j = begin; j < end; ++j) {
      if (is_line_break(text[j])) out += text[j];
    }
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

// In JSON text, only what lies inside the string values may go: the text stays a document of the
// same shape. A stretch is cut to the string it begins in, and widened to whole escapes.
std::vector<std::pair<std::size_t, std::size_t>> inside_json_values(
    std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  std::size_t s = 0;
  std::size_t i = 0;
  while (i < text.size() && s < spans.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t open = i;
    const std::size_t end = json_string_end(text, open);
    // An unterminated string is no value of a document: nothing in it is touched.
    const bool closed = end > open + 1 && text[end - 1] == '"';
    const std::size_t body_end = closed ? end - 1 : open + 1;
    std::size_t next = end;
    while (next < text.size() && is_json_space(text[next])) ++next;
    const bool key = next < text.size() && text[next] == ':';
    while (s < spans.size() && spans[s].first < open + 1) ++s;  // begins outside any string
    // The escapes of this string, walked once while its stretches are placed.
    std::size_t boundary = open + 1;
    for (; s < spans.size() && spans[s].first < body_end; ++s) {
      if (key) continue;
      auto [begin, stop] = spans[s];
      stop = std::min(stop, body_end);
      std::size_t escape_start = boundary;
      while (boundary < begin) {
        escape_start = boundary;
        boundary += text[boundary] != '\\' ? 1 : text.substr(boundary + 1).starts_with("u") ? 6 : 2;
      }
      if (boundary > begin) begin = escape_start;
      while (boundary < stop) boundary += text[boundary] != '\\' ? 1 : text.substr(boundary + 1).starts_with("u") ? 6 : 2;
      stop = std::min(boundary, body_end);
      if (!kept.empty() && begin < kept.back().second) begin = kept.back().second;
      if (stop > begin) kept.emplace_back(begin, stop);
    }
    i = end;
  }
  return kept;
}

std::vector<std::pair<std::size_t, std::size_t>> printed_secret_spans(std::string_view text, bool yaml = false) {
  return PrintedSecrets(text, yaml).find();
}

// The words of a name: split at "_", "-", ".", blanks and other marks, at a change from lower to
// upper case ("apiKey"), before the last of a run of capitals that a lower-case letter follows
// ("APIKey"), and between letters and digits; in lower case.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c)) {
      flush();
      continue;
    }
    if (!word.empty()) {
      const char p = name[i - 1];
      const bool split = (lower(p) && upper(c)) || (digit(p) != digit(c)) ||
                         (upper(p) && upper(c) && i + 1 < name.size() && lower(name[i + 1]));
      if (split) flush();
    }
    word += ascii_lower(c);
  }
  flush();
  return words;
}

constexpr std::array<std::string_view, 21> kSecretWords = {
    "key",     "keys",      "token",     "tokens",       "secret",        "secrets",   "password",
    "passwords", "passwd",  "pwd",       "pass",         "passphrase",    "credential", "credentials",
    "auth",    "authorization", "bearer", "cookie",      "cookies",       "signature", "signatures"};
// Written as one word in lower case, these and a secret word after them: "apikey", "accesstoken".
constexpr std::array<std::string_view, 12> kSecretWordPrefixes = {
    "api", "private", "secret", "access", "client", "auth", "session", "refresh", "master", "signing", "id", "x"};
// A name with one of these counts tokens ("max_tokens", "n_tokens", "tokens_per_second").
constexpr std::array<std::string_view, 30> kCountWords = {
    "max",     "min",       "n",         "num",      "number",   "count",     "total",    "per",
    "limit",   "prompt",    "completion", "input",   "output",   "cached",    "context",  "ctx",
    "predict", "predicted", "generated", "used",     "remaining", "second",   "seconds",  "sec",
    "batch",   "length",    "len",       "size",     "eval",     "reasoning"};

bool is_secret_word(std::string_view word) {
  if (is_word_of(kSecretWords, word)) return true;
  for (std::string_view prefix : kSecretWordPrefixes) {
    if (word.size() > prefix.size() && word.starts_with(prefix) && is_word_of(kSecretWords, word.substr(prefix.size()))) {
      return true;
    }
  }
  return false;
}

// Values hidden wherever they appear are at least this long, so that a short one ("1", "on")
// does not take every occurrence of a common word with it; and at most this long, so that the
// search over them stays small. Longer values are hidden by their shape alone.
constexpr std::size_t kShortestValue = 6;
constexpr std::size_t kLongestValue = 1024;
// Bounds on what one file adds, far beyond any profile's secrets: the search over them holds a
// node of some 24 bytes for each byte of them.
constexpr std::size_t kMostValues = 4096;
constexpr std::size_t kMostValueBytes = 64 * 1024;
// libyaml looks at every open flow collection for each token, and at every "%TAG" directive for
// each directive: a file beyond these is read no further (what was found so far is kept).
constexpr std::size_t kMostFlowDepth = 16;
constexpr std::size_t kMostTagDirectives = 64;
constexpr std::size_t kMostDepth = 512;

// A flag with a secret-looking name and no value of its own ("--api-key", "-password"): the
// argument after it is its value.
bool is_secret_flag(std::string_view arg) {
  std::size_t dashes = 0;
  while (dashes < arg.size() && dashes < 2 && arg[dashes] == '-') ++dashes;
  const std::string_view name = arg.substr(dashes);
  if (dashes == 0 || name.empty() || !is_alnum(name.front()) || (dashes == 1 && name.size() < 2)) return false;
  if (!std::all_of(name.begin(), name.end(), is_name_char)) return false;
  return is_secret_key(name);
}

// Reads the nodes of a YAML or JSON document as they come and keeps the values that are secret:
// every scalar (keys too) inside the value of a secret-looking name, the value of an environment
// entry whose name looks secret (in either order), the argument after a secret flag in a list,
// and what the printed-text rules find in any string (a command, a URL, a script).
class SecretValueReader {
 public:
  void key(std::string_view name) {
    Frame& frame = frames_.back();
    // A key inside a secret's value may be a secret itself ("tokens: {sk-live-x: admin}"); one
    // that reads as a plain word ("providerA", "backup") is looked for nowhere else.
    if (frame.secret && (name.size() >= 16 || name.find_first_of("0123456789") != npos)) add(name);
    frame.value_secret = is_secret_key(name);
    const std::string lower = ascii_lowered(name);
    frame.last_key = is_word_of(kPairNames, lower) ? LastKey::kPairName : is_word_of(kPairValues, lower) ? LastKey::kPairValue : LastKey::kOther;
    frame.expecting_key = false;
  }

  // A scalar in a value's place (`text`: a string, not a number, boolean or null).
  void value(std::string_view scalar, bool text) {
    Frame& frame = frames_.back();
    if (frame.map && frame.expecting_key) {
      key(scalar);
      return;
    }
    if (text) {
      if (secret_here()) add(scalar);
      if (frame.map && frame.last_key == LastKey::kPairName && is_secret_key(scalar)) {
        frame.secret_pair = true;
        for (const std::string& pending : frame.pending) add(pending);
        frame.pending.clear();
      } else if (frame.map && frame.last_key == LastKey::kPairValue) {
        if (frame.secret_pair) add(scalar);
        else if (frame.pending.size() < 4) frame.pending.emplace_back(scalar);
      }
      if (!frame.map && frame.flag_pending) add(scalar);
      for (const auto& [begin, end] : printed_secret_spans(scalar)) add(scalar.substr(begin, end - begin));
    }
    if (!frame.map) frame.flag_pending = text && is_secret_flag(scalar);
    done_with_node();
  }

  void start(bool map) {
    Frame child;
    child.map = map;
    child.secret = secret_here();
    done_with_node();
    frames_.push_back(std::move(child));
  }

  void end() {
    if (frames_.size() > 1) frames_.pop_back();
  }

  std::size_t depth() const { return frames_.size(); }

  std::vector<std::string> take() { return std::move(values_); }

 private:
  enum class LastKey : std::uint8_t { kOther, kPairName, kPairValue };
  struct Frame {
    bool map = false;
    bool secret = false;          // the whole collection is a secret's value
    bool expecting_key = true;    // maps: the next node is a key
    bool value_secret = false;    // maps: the last key looks secret
    LastKey last_key = LastKey::kOther;
    bool secret_pair = false;     // maps: an environment entry whose name looks secret
    std::vector<std::string> pending;  // maps: its value, read before its name
    bool flag_pending = false;    // lists: the last entry was a secret flag
  };

  bool secret_here() const {
    const Frame& frame = frames_.back();
    return frame.secret || (frame.map && !frame.expecting_key && frame.value_secret);
  }

  void done_with_node() {
    Frame& frame = frames_.back();
    if (frame.map) {
      // A collection as a key ("? [a]") leaves the value next.
      frame.expecting_key = !frame.expecting_key;
      if (frame.expecting_key) frame.value_secret = false;
    }
  }

  void add(std::string_view value) {
    // A value over several lines is looked for line by line: the output keeps its line breaks.
    std::size_t start = 0;
    while (start <= value.size() && values_.size() < kMostValues) {
      std::size_t end = value.find_first_of("\r\n", start);
      if (end == npos) end = value.size();
      std::string_view line = value.substr(start, end - start);
      while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
      while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
      if (line.size() >= kShortestValue && line.size() <= kLongestValue && line != kRedacted &&
          bytes_ + line.size() <= kMostValueBytes) {
        values_.emplace_back(line);
        bytes_ += line.size();
      }
      start = end + 1;
    }
  }

  std::vector<Frame> frames_{Frame{}};  // the top: the documents, one after another
  std::vector<std::string> values_;
  std::size_t bytes_ = 0;
};

// nlohmann's SAX interface over the reader.
struct JsonSecretValues {
  SecretValueReader& reader;
  bool null() { return reader.value("", false), true; }
  bool boolean(bool) { return reader.value("", false), true; }
  bool number_integer(std::int64_t) { return reader.value("", false), true; }
  bool number_unsigned(std::uint64_t) { return reader.value("", false), true; }
  bool number_float(double, const std::string&) { return reader.value("", false), true; }
  bool string(std::string& value) { return reader.value(value, true), true; }
  bool binary(std::vector<std::uint8_t>&) { return reader.value("", false), true; }
  bool start_object(std::size_t) { return reader.start(true), true; }
  bool key(std::string& name) { return reader.key(name), true; }
  bool end_object() { return reader.end(), true; }
  bool start_array(std::size_t) { return reader.start(false), true; }
  bool end_array() { return reader.end(), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

void read_yaml_secret_values(std::string_view text, SecretValueReader& reader) {
  if (yaml::too_many_tag_directives(text, kMostTagDirectives)) return;
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return;
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> owner(&parser, yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::vector<bool> flow;  // for each open collection: whether it is a flow collection
  std::size_t flow_depth = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return;
    std::unique_ptr<yaml_event_t, decltype(&yaml_event_delete)> event_owner(&event, yaml_event_delete);
    switch (event.type) {
      case YAML_STREAM_END_EVENT: return;
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        const std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
        // Every scalar counts as text, a plain "123456" too: YAML gives a secret no type of its own.
        reader.value(value, true);
        break;
      }
      case YAML_ALIAS_EVENT: reader.value("", false); break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool map = event.type == YAML_MAPPING_START_EVENT;
        const bool in_flow = map ? event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                 : event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        if ((in_flow && ++flow_depth > kMostFlowDepth) || flow.size() >= kMostDepth) return;
        flow.push_back(in_flow);
        reader.start(map);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!flow.empty()) {
          if (flow.back()) --flow_depth;
          flow.pop_back();
        }
        reader.end();
        break;
      default: break;
    }
  }
}

}  // namespace

bool is_secret_key(std::string_view name) {
  // A name is a few words; a longer text is no name.
  if (name.size() > 256) return false;
  const std::vector<std::string> words = name_words(name);
  bool counts = false;
  for (const std::string& word : words) counts = counts || is_word_of(kCountWords, word);
  for (const std::string& word : words) {
    if (!is_secret_word(word)) continue;
    if (counts && (word == "token" || word == "tokens")) continue;
    return true;
  }
  return false;
}


std::string redact_json_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool secret_value_next = false;  // a secret-looking key and its colon were just read
  int secret_depth = 0;            // > 0 inside an object or array held by such a key
  // For each object open inside such a value, the keys replaced so far: each key is replaced by a
  // marker of its own ("<redacted>", "<redacted 2>", ...), so the object keeps distinct keys.
  std::vector<std::size_t> secret_keys;
  std::vector<bool> open_objects;  // inside a secret's value: whether each open collection is an object
  // Outside secrets, for each open collection: whether it is an environment entry whose name looks
  // secret ({"name": "API_KEY", "value": ...}), and the kind of the last key read in it.
  enum class LastKey : std::uint8_t { kOther, kPairName, kPairValue };
  struct Open {
    bool secret_pair = false;
    LastKey last_key = LastKey::kOther;
  };
  std::vector<Open> open{Open{}};
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      std::size_t end = json_string_end(text, i);
      std::string_view token = text.substr(i, end - i);
      std::size_t next = end;
      while (next < text.size() && is_json_space(text[next])) ++next;
      if (next < text.size() && text[next] == ':') {
        const std::string name = json_key_name(token);
        if (secret_depth > 0 && !open_objects.empty() && open_objects.back()) {
          const std::size_t n = ++secret_keys.back();
          out += '"';
          out += kRedacted.substr(0, kRedacted.size() - 1);
          if (n > 1) out += ' ' + std::to_string(n);
          out += ">\"";
        } else {
          out += token;
        }
        secret_value_next = secret_depth == 0 && is_secret_key(name);
        const std::string lower = ascii_lowered(name);
        open.back().last_key = is_word_of(kPairNames, lower)    ? LastKey::kPairName
                               : is_word_of(kPairValues, lower) ? LastKey::kPairValue
                                                                : LastKey::kOther;
      } else {
        Open& here = open.back();
        if (secret_value_next || secret_depth > 0 ||
            (here.secret_pair && here.last_key == LastKey::kPairValue)) {
          out += '"';
          out += kRedacted;
          out += '"';
        } else {
          if (here.last_key == LastKey::kPairName && is_secret_key(json_key_name(token))) here.secret_pair = true;
          out += token;
        }
        here.last_key = LastKey::kOther;
        secret_value_next = false;
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      if (secret_depth > 0) ++secret_depth;
      else if (secret_value_next) secret_depth = 1;
      if (secret_depth > 0) {
        open_objects.push_back(c == '{');
        secret_keys.push_back(0);
      } else {
        open.back().last_key = LastKey::kOther;
        open.emplace_back();
      }
      secret_value_next = false;
    } else if (c == '}' || c == ']') {
      if (secret_depth > 0) {
        --secret_depth;
        open_objects.pop_back();
        secret_keys.pop_back();
      } else if (open.size() > 1) {
        open.pop_back();
      }
      secret_value_next = false;
    } else if (c == ',') {
      secret_value_next = false;
    }
    out += c;
    ++i;
  }
  // What the strings say: a command with a flag, a URL with user information, a header, a key.
  return apply_spans(out, inside_json_values(out, printed_secret_spans(out)));
}

std::string redact_yaml_secrets(std::string_view original) {
  FlowRedaction flow = redact_flow_collections(original);
  const std::string_view text = flow.text;
  std::string out;
  out.reserve(text.size());
  SecretValue secret;
  ExplicitKey explicit_key;
  SecretPair pair;
  std::size_t start = 0;
  for (std::size_t line_index = 0;; ++line_index) {
    // A line ends at LF, CR LF or a lone CR, as the flow pass counted them.
    const std::size_t end = text.find_first_of("\r\n", start);
    const std::string_view line = text.substr(start, end == npos ? npos : end - start);
    const bool in_flow = line_index < flow.line_starts_in_flow.size() && flow.line_starts_in_flow[line_index];
    out += redact_yaml_line(line, in_flow, secret, explicit_key, pair);
    if (end == npos) break;
    const std::size_t next = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    out += text.substr(end, next - end);
    start = next;
  }
  // What the scalars say, as in printed text: flags and their arguments, URLs, headers, keys.
  return apply_spans(out, printed_secret_spans(out, true));
}

std::vector<std::string> profile_secret_values(std::string_view text, bool json) {
  SecretValueReader reader;
  if (json) {
    JsonSecretValues sax{reader};
    (void)nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  } else {
    read_yaml_secret_values(text, reader);
  }
  std::vector<std::string> values = reader.take();
  // What the printed-text rules find in a YAML file's lines, too: a file that is no YAML document
  // (a tab, a stray quote) is read by no reader, but a user looking at it still sees the value
  // of "apiKey: ..." or of a flag, and so may the runtime.
  if (!json) {
    std::size_t bytes = 0;
    for (const auto& [begin, end] : printed_secret_spans(text, true)) {
      const std::string_view value = text.substr(begin, end - begin);
      if (values.size() >= 2 * kMostValues || (bytes += value.size()) > kMostValueBytes) break;
      if (value.size() >= kShortestValue && value.size() <= kLongestValue && value.find_first_of("\r\n") == npos) {
        values.emplace_back(value);
      }
    }
  }
  return values;
}

void remember_profile_secrets(const std::filesystem::path& profile_dir) {
  std::vector<std::string> values;
  for (std::string_view name : {"dirizi.yml", "dirizi.patch.yml", "package.json"}) {
    const std::filesystem::path file = profile_dir / name;
    auto content = read_regular_file(file, kProfileReadLimit);
    if (!content) continue;
    for (std::string& value : profile_secret_values(utf8::lossy(*content), file.extension() == ".json")) {
      values.push_back(std::move(value));
    }
  }
  remember_secrets(std::move(values));
}

std::string redact_child_output(std::string text) {
  std::string known = redact_known_secrets(std::move(text));
  return apply_spans(known, printed_secret_spans(known));
}

}  // namespace brenvo::diagnostics
