#include "platform/zelk/diagnostics_redaction.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace brenvo::diagnostics {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::array<std::string_view, 6> kSecretWords = {"key",      "token",      "secret",
                                                          "password", "credential", "authorization"};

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

// A line inside a secret's block: the value of "key: value", else everything after the markers.
std::string redact_block_line(std::string_view line, const YamlLine& parsed) {
  std::size_t from = parsed.key ? parsed.value_begin : parsed.body;
  if (from >= line.size()) return std::string(line);  // a nested key opening a deeper level
  return std::string(line.substr(0, from)) + std::string(kRedacted);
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
    return line_[p - 1] == ':' && first_word_end_ <= p - 1;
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
    // Where the first secret word after the markers ends: a key that runs up to a ":" at least
    // this far looks secret.
    std::string lower(line_.substr(std::min(parsed_.body, line_.size())));
    for (char& c : lower) c = ascii_lower(c);
    first_word_end_ = npos;
    for (std::string_view word : kSecretWords) {
      if (auto found = lower.find(word); found != std::string::npos) {
        first_word_end_ = std::min(first_word_end_, parsed_.body + found + word.size());
      }
    }
  }

  std::string_view text_;
  std::size_t scanned_ = 0;     // every position in [line_start_, scanned_] lies on the line below
  std::size_t line_start_ = 0;
  bool read_ = false;           // the members below describe that line
  std::string_view line_;
  YamlLine parsed_;
  bool secret_ = false;         // the line's key looks secret
  std::size_t value_ = npos;    // where its value begins, past its properties
  std::size_t first_word_end_ = npos;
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

// One line of the text after the flow pass: `in_flow` when it begins inside a flow collection.
std::string redact_yaml_line(std::string_view line, bool in_flow, SecretValue& secret, ExplicitKey& explicit_key) {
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
  if (parsed.key && is_secret_key(*parsed.key)) {
    return redact_secret_key_line(line, parsed, parsed.body, parsed.value_begin, secret);
  }
  return std::string(line);
}

// "Authorization: <credentials>" anywhere in a line (a header in a list, a command in a comment,
// a logged request): the credentials go, up to a quote, a backslash or the line's end.
std::string redact_header_credentials(std::string_view text) {
  constexpr std::string_view kHeader = "authorization";
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = lowered.find(kHeader); at != std::string::npos; at = lowered.find(kHeader, at + 1)) {
    std::size_t i = at + kHeader.size();
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || text[i] != ':' || at < copied) continue;
    ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t end = text.find_first_of("\"'\\\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view credentials = text.substr(i, end - i);
    if (credentials.empty() || credentials == kRedacted) continue;
    out.append(text.substr(copied, i - copied));
    out += kRedacted;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

// A character of a name in printed settings ("apiKey", "MODEL_API_KEY", "api-key", "proxy.token").
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// Where a plain value in printed settings ends: at a blank, a line break, a quote, or what
// separates values (",", ";", "&" in a query, a closing bracket).
bool ends_printed_value(char c) {
  return is_blank(c) || is_line_break(c) || is_quote(c) || c == '`' || c == ',' || c == ';' || c == '&' ||
         c == '}' || c == ']' || c == ')';
}

// Where the user information of a URL ends, at the latest: where its host's path, query or
// fragment begins, or where the URL itself ends in running text.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || is_blank(c) || is_line_break(c) || is_quote(c) || c == '`' ||
         c == '<' || c == '>' || c == '\\';
}

// "scheme://user:password@host": the whole user information goes, the name too, since a token is
// often written there alone ("https://<token>@host").
std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = text.find("://");
  while (at != npos) {
    const std::size_t authority = at + 3;
    std::size_t end = authority;
    std::size_t last_at = npos;
    for (; end < text.size() && !ends_authority(text[end]); ++end) {
      if (text[end] == '@') last_at = end;
    }
    const bool scheme = at > 0 && ((text[at - 1] >= 'a' && text[at - 1] <= 'z') ||
                                   (text[at - 1] >= 'A' && text[at - 1] <= 'Z') ||
                                   (text[at - 1] >= '0' && text[at - 1] <= '9'));
    if (scheme && last_at != npos && last_at > authority && text.substr(authority, last_at - authority) != kRedacted) {
      out.append(text.substr(copied, authority - copied));
      out += kRedacted;
      copied = last_at;
    }
    // The next URL may begin inside this one's authority ("http://proxy=https://user@host"); an
    // authority ends at a "/", so it holds no other "://" and no character is read twice by them.
    at = text.find("://", authority);
  }
  out.append(text.substr(copied));
  return out;
}

// Settings as a program prints them: "key: value", "key: 'value'", "\"key\": \"value\"",
// "key=value" (an environment, a command line, a query), anywhere in a line. Where the name looks
// secret, the value goes up to its closing quote (or its line's end), or a plain value up to a
// blank or a separator; its quotes stay. Each character is looked at a bounded number of times:
// a name is read back from its ":" or "=" only over name characters, which no ":" or "=" is.
std::string redact_printed_settings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while ((i = text.find_first_of(":=", i)) != npos) {
    const std::size_t sign = i++;
    // The name before it, perhaps quoted ("\"apiKey\":", "'token':", an escaped \"token\":).
    std::size_t name_end = sign;
    if (name_end > copied && is_quote(text[name_end - 1])) {
      --name_end;
      if (name_end > copied && text[name_end - 1] == '\\') --name_end;
    }
    std::size_t name_begin = name_end;
    while (name_begin > copied && is_name_char(text[name_begin - 1])) --name_begin;
    if (name_begin == name_end || !is_secret_key(text.substr(name_begin, name_end - name_begin))) continue;
    // The value after it: after a ":" perhaps past blanks, after a "=" right away.
    std::size_t value = sign + 1;
    if (text[sign] == ':') value = skip_blanks(text, value);
    if (value >= text.size() || is_line_break(text[value]) || text.substr(value).starts_with(kRedacted)) continue;
    // A place in a source file ("at load (/app/token-store.js:42:13)") is no setting.
    const std::string_view name = text.substr(name_begin, name_end - name_begin);
    if (text[sign] == ':' && value == sign + 1 && text[value] >= '0' && text[value] <= '9' &&
        name.find('.') != std::string_view::npos) {
      continue;
    }
    std::size_t begin = value;
    std::size_t end = value;
    const bool escaped_quote = text[value] == '\\' && value + 1 < text.size() && is_quote(text[value + 1]);
    if (escaped_quote || is_quote(text[value])) {
      // Up to the same quote, written the same way; an unclosed one goes to its line's end.
      const char quote = text[escaped_quote ? value + 1 : value];
      begin = value + (escaped_quote ? 2 : 1);
      end = begin;
      while (end < text.size() && !is_line_break(text[end])) {
        if (escaped_quote ? text[end] == '\\' && end + 1 < text.size() && text[end + 1] == quote
                          : text[end] == quote) {
          break;
        }
        end += !escaped_quote && text[end] == '\\' && end + 1 < text.size() && !is_line_break(text[end + 1]) ? 2 : 1;
      }
      end = std::min(end, text.size());
    } else {
      while (end < text.size() && !ends_printed_value(text[end])) ++end;
    }
    i = std::max(i, end);
    if (end == begin) continue;
    out.append(text.substr(copied, begin - copied));
    out += kRedacted;
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool is_secret_key(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = ascii_lower(c);
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string redact_json_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool secret_value_next = false;  // a secret-looking key and its colon were just read
  int secret_depth = 0;            // > 0 inside an object or array held by such a key
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      std::size_t end = json_string_end(text, i);
      std::string_view token = text.substr(i, end - i);
      std::size_t next = end;
      while (next < text.size() && is_json_space(text[next])) ++next;
      if (next < text.size() && text[next] == ':') {
        out += token;
        secret_value_next = secret_depth == 0 && is_secret_key(json_key_name(token));
      } else {
        if (secret_value_next || secret_depth > 0) {
          out += '"';
          out += kRedacted;
          out += '"';
        } else {
          out += token;
        }
        secret_value_next = false;
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      if (secret_depth > 0) ++secret_depth;
      else if (secret_value_next) secret_depth = 1;
      secret_value_next = false;
    } else if (c == '}' || c == ']') {
      if (secret_depth > 0) --secret_depth;
      secret_value_next = false;
    } else if (c == ',') {
      secret_value_next = false;
    }
    out += c;
    ++i;
  }
  return redact_header_credentials(out);
}

std::string redact_yaml_secrets(std::string_view original) {
  FlowRedaction flow = redact_flow_collections(original);
  const std::string_view text = flow.text;
  std::string out;
  out.reserve(text.size());
  SecretValue secret;
  ExplicitKey explicit_key;
  std::size_t start = 0;
  for (std::size_t line_index = 0;; ++line_index) {
    // A line ends at LF, CR LF or a lone CR, as the flow pass counted them.
    const std::size_t end = text.find_first_of("\r\n", start);
    const std::string_view line = text.substr(start, end == npos ? npos : end - start);
    const bool in_flow = line_index < flow.line_starts_in_flow.size() && flow.line_starts_in_flow[line_index];
    out += redact_yaml_line(line, in_flow, secret, explicit_key);
    if (end == npos) break;
    const std::size_t next = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    out += text.substr(end, next - end);
    start = next;
  }
  return redact_header_credentials(out);
}

std::string redact_child_output(std::string text) {
  return redact_printed_settings(redact_url_credentials(redact_header_credentials(redact_known_secrets(std::move(text)))));
}

}  // namespace brenvo::diagnostics
