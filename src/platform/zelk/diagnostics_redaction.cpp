#include "platform/zelk/diagnostics_redaction.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>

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

// A line inside a secret's block: the value of "key: value", else everything after the markers.
std::string redact_block_line(std::string_view line) {
  YamlLine parsed = parse_yaml_line(line);
  std::size_t from = parsed.key ? parsed.value_begin : parsed.body;
  if (parsed.key && from >= line.size()) return std::string(line);  // a nested key opening a deeper level
  if (from >= line.size()) return std::string(line);
  return std::string(line.substr(0, from)) + std::string(kRedacted);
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
  return out;
}

std::string redact_yaml_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  constexpr std::size_t kNoBlock = std::string_view::npos;
  std::size_t block_indent = kNoBlock;  // the key's indent while inside the value block of a secret key
  std::size_t start = 0;
  while (start <= text.size()) {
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
    } else if (parsed.key && is_secret_key(*parsed.key)) {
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
  return out;
}

}  // namespace brenvo::diagnostics
