#include "platform/zelk/diagnostics_redaction.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "support/ascii.hpp"

namespace brenvo::diagnostics {
namespace {

constexpr std::array<std::string_view, 6> kSecretWords = {"key",      "token",      "secret",
                                                          "password", "credential", "authorization"};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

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

struct YamlLine {
  std::size_t indent = 0;       // leading blanks
  std::size_t body = 0;         // where the content starts after "- " / "# " markers
  std::optional<std::string> key;
  std::size_t value_begin = 0;  // valid when key is set
};

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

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
  if (i >= line.size()) return parsed;
  std::size_t colon = std::string_view::npos;
  std::string key;
  if (line[i] == '"' || line[i] == '\'') {
    std::size_t close = line.find(line[i], i + 1);
    if (close == std::string_view::npos) return parsed;
    key = std::string(line.substr(i + 1, close - i - 1));
    std::size_t after = skip_blanks(line, close + 1);
    if (after >= line.size() || line[after] != ':') return parsed;
    colon = after;
  } else {
    for (std::size_t j = i; j < line.size(); ++j) {
      if (line[j] == ':' && (j + 1 == line.size() || is_blank(line[j + 1]))) {
        colon = j;
        break;
      }
    }
    if (colon == std::string_view::npos) return parsed;
    std::size_t end = colon;
    while (end > i && is_blank(line[end - 1])) --end;
    key = std::string(line.substr(i, end - i));
  }
  parsed.key = std::move(key);
  parsed.value_begin = skip_blanks(line, colon + 1);
  return parsed;
}

// Whether a bracket at `at` opens a flow collection rather than standing inside a plain scalar:
// it comes first on its line, or after ":", "-", "?", ",", "#" or another opening bracket.
bool opens_flow_collection(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && is_blank(text[i - 1])) --i;
  if (i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r') return true;
  std::string_view openers = ":-?,#[{";
  return openers.find(text[i - 1]) != std::string_view::npos;
}

// A line inside a secret's block: the value of "key: value", else everything after the markers.
std::string redact_block_line(std::string_view line) {
  YamlLine parsed = parse_yaml_line(line);
  std::size_t from = parsed.key ? parsed.value_begin : parsed.body;
  if (parsed.key && from >= line.size()) return std::string(line);  // a nested key opening a deeper level
  if (from >= line.size()) return std::string(line);
  return std::string(line.substr(0, from)) + std::string(kRedacted);
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// The end of the quoted scalar opening at `begin` (after its closing quote); an unterminated one
// ends with its line. A scan for an end that never comes reads the rest of the text, but one pass
// meets that at most once for each kind of quote: a quote that opens a later scalar follows no
// backslash, so it would have ended that scan, unless it opens a run of single quotes, which then
// holds its own end.
std::size_t quoted_end(std::string_view text, std::size_t begin) {
  const char quote = text[begin];
  std::size_t i = begin + 1;
  while (i < text.size()) {
    if (quote == '"' && text[i] == '\\') {
      i += 2;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        i += 2;  // '' stands for one quote
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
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

// The name a scalar token stands for: quotes and escapes undone.
std::string scalar_name(std::string_view token) {
  if (token.empty()) return {};
  if (token.front() == '"') return json_key_name(token);
  if (token.front() == '\'') {
    std::string name;
    std::size_t end = token.size() >= 2 && token.back() == '\'' ? token.size() - 1 : token.size();
    for (std::size_t i = 1; i < end; ++i) {
      name += token[i];
      if (token[i] == '\'' && i + 1 < end && token[i + 1] == '\'') ++i;
    }
    return name;
  }
  return std::string(token);
}

char closing_bracket(char opening) { return opening == '{' ? '}' : ']'; }

// For brackets at the top level: whether one stands right where the value of a secret-looking
// key begins ("apiKey: {"), as `parse_yaml_line` reads the line up to that bracket. Each line is
// read once, however many brackets it holds, so a long line of them costs no more than its length.
class LineKeys {
 public:
  explicit LineKeys(std::string_view text) : text_(text) {}

  // `at` never goes back between calls.
  bool secret_value_at(std::size_t at) {
    locate(at);
    if (!read_) read_line();
    const std::size_t p = at - line_start_;  // the length of the line up to the bracket
    // The markers (or the whole line) reach the bracket, or a "-" right before it is a marker.
    if (body_ >= p || (body_ + 1 == p && line_[body_] == '-')) return false;
    if (quoted_) {
      if (close_ >= p || after_ >= p || colon_ == npos) return false;
      return secret_ && value_begin_ == p;
    }
    // The first ":" followed by a blank is the key's own, unless it is the last character before
    // the bracket: then any ":" right there is.
    if (colon_ != npos && colon_ + 1 < p) return secret_ && value_begin_ == p;
    return line_[p - 1] == ':' && first_word_end_ <= p - 1;
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  void locate(std::size_t at) {
    std::size_t newline = text_.substr(scanned_, at - scanned_).rfind('\n');
    if (newline != npos) {
      line_start_ = scanned_ + newline + 1;
      read_ = false;
    }
    scanned_ = at;
  }

  void read_line() {
    read_ = true;
    std::size_t end = text_.find('\n', line_start_);
    line_ = text_.substr(line_start_, end == npos ? npos : end - line_start_);
    std::size_t i = skip_blanks(line_, 0);
    while (i < line_.size() && (line_[i] == '-' || line_[i] == '#') &&
           (i + 1 == line_.size() || is_blank(line_[i + 1]) || line_[i] == '#')) {
      i = skip_blanks(line_, i + 1);
    }
    body_ = i;
    quoted_ = body_ < line_.size() && (line_[body_] == '"' || line_[body_] == '\'');
    colon_ = npos;
    if (quoted_) {
      close_ = line_.find(line_[body_], body_ + 1);
      if (close_ == npos) return;
      after_ = skip_blanks(line_, close_ + 1);
      if (after_ >= line_.size() || line_[after_] != ':') return;
      colon_ = after_;
      secret_ = is_secret_key(line_.substr(body_ + 1, close_ - body_ - 1));
    } else {
      for (std::size_t j = body_; j < line_.size(); ++j) {
        if (line_[j] == ':' && (j + 1 == line_.size() || is_blank(line_[j + 1]))) {
          colon_ = j;
          break;
        }
      }
      if (colon_ != npos) {
        std::size_t key_end = colon_;
        while (key_end > body_ && is_blank(line_[key_end - 1])) --key_end;
        secret_ = is_secret_key(line_.substr(body_, key_end - body_));
      }
      // Where the first secret word after the markers ends: a key that runs up to a ":" at least
      // this far looks secret.
      std::string lower(line_.substr(std::min(body_, line_.size())));
      for (char& c : lower) c = ascii_lower(c);
      first_word_end_ = npos;
      for (std::string_view word : kSecretWords) {
        if (auto found = lower.find(word); found != std::string::npos) {
          first_word_end_ = std::min(first_word_end_, body_ + found + word.size());
        }
      }
    }
    if (colon_ != npos) value_begin_ = skip_blanks(line_, colon_ + 1);
  }

  std::string_view text_;
  std::size_t scanned_ = 0;     // every position in [line_start_, scanned_] lies on the line below
  std::size_t line_start_ = 0;
  bool read_ = false;           // the members below describe that line
  std::string_view line_;
  std::size_t body_ = 0;
  bool quoted_ = false;
  std::size_t close_ = npos;    // a quoted key's closing quote
  std::size_t after_ = npos;    // the first non-blank after it
  std::size_t colon_ = npos;
  std::size_t value_begin_ = 0;
  bool secret_ = false;         // the key before `colon_` looks secret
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
      out += c;
      // The secret's own collection does not count: its lines are left empty.
      if (c == '\n') result.line_starts_in_flow.push_back((secret_level != 0 ? secret_level - 1 : open.size()) > 0);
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
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (open.empty()) {
      if ((c == '{' || c == '[') && opens_flow_collection(text, i)) {
        // A collection that is the value of a secret-looking key ("apiKey: {...}") goes whole.
        open_collection(c, line_keys.secret_value_at(i));
      } else {
        emit(text.substr(i, 1));
      }
      ++i;
      continue;
    }

    if (c == '{' || c == '[') {
      open_collection(c, false);
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      open.pop_back();
      if (secret_level > open.size()) {
        secret_level = 0;  // the secret's closing bracket goes with it
      } else {
        emit(text.substr(i, 1));
      }
      ++i;
      continue;
    }
    if (c == ',' || c == ':' || c == '?' || is_blank(c) || is_line_break(c)) {
      emit(text.substr(i, 1));
      ++i;
      continue;
    }
    if (c == '#' && (i == 0 || is_blank(text[i - 1]) || is_line_break(text[i - 1]))) {
      std::size_t line_end = text.find_first_of("\r\n", i);
      if (line_end == std::string_view::npos) line_end = text.size();
      emit(text.substr(i, line_end - i));
      i = line_end;
      continue;
    }

    // A scalar: a key when a colon follows it.
    const bool quoted = c == '"' || c == '\'';
    std::size_t end = quoted ? quoted_end(text, i) : plain_end(text, i);
    if (end == i) end = i + 1;
    const std::string_view token = text.substr(i, end - i);
    std::size_t colon = end;
    while (colon < text.size() && is_blank(text[colon])) ++colon;
    emit(token);
    i = end;
    if (colon >= text.size() || text[colon] != ':') continue;
    emit(text.substr(i, colon + 1 - i));
    i = colon + 1;
    if (secret_level != 0 || !is_secret_key(scalar_name(token))) continue;
    std::size_t value = i;
    while (value < text.size() && (is_blank(text[value]) || is_line_break(text[value]))) ++value;
    if (value >= text.size() || text[value] == ',' || text[value] == '}' || text[value] == ']') continue;
    emit(text.substr(i, value - i));
    if (text[value] == '{' || text[value] == '[') {
      open_collection(text[value], true);
      i = value + 1;
      continue;
    }
    std::size_t end_of_value = text[value] == '"' || text[value] == '\'' ? quoted_end(text, value) : plain_end(text, value);
    emit_redacted(text.substr(value, end_of_value - value));
    i = end_of_value;
  }
  return result;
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

}  // namespace

bool is_secret_key(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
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
  constexpr std::size_t kNoBlock = std::string_view::npos;
  std::size_t block_indent = kNoBlock;  // the key's indent while inside the value block of a secret key
  std::size_t start = 0;
  for (std::size_t line_index = 0; start <= text.size(); ++line_index) {
    // A line that continues a flow collection was dealt with above: its "key: value" shapes are
    // pieces of that collection.
    const bool in_flow = flow.line_starts_in_flow[line_index];
    std::size_t newline = text.find('\n', start);
    bool last = newline == std::string_view::npos;
    std::string_view whole = text.substr(start, last ? std::string_view::npos : newline - start);
    std::string_view line = whole;
    std::string_view cr;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      cr = "\r";
    }

    std::string result(line);
    YamlLine parsed = parse_yaml_line(line);
    bool blank = parsed.indent == line.size();
    if (block_indent != kNoBlock && !blank && parsed.indent <= block_indent) block_indent = kNoBlock;
    if (block_indent != kNoBlock) {
      if (!blank) result = redact_block_line(line);
    } else if (!in_flow && parsed.key && is_secret_key(*parsed.key)) {
      std::string_view value = line.substr(parsed.value_begin);
      if (value.empty() || value.front() == '#') {
        block_indent = parsed.indent;
      } else if (value.front() == '|' || value.front() == '>') {
        block_indent = parsed.indent;  // the indicator stays, the lines below are the secret
      } else {
        result = std::string(line.substr(0, parsed.value_begin)) + std::string(kRedacted);
      }
    }
    out += result;
    out += cr;
    if (last) break;
    out += '\n';
    start = newline + 1;
  }
  return redact_header_credentials(out);
}

std::string redact_child_output(std::string text) {
  return redact_header_credentials(redact_known_secrets(std::move(text)));
}

}  // namespace brenvo::diagnostics
