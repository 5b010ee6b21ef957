/*
 * Answers requests on the app's own origin from the Brotli-compressed page table. A request path
 * loses its query and fragment, is percent-decoded and repaired to valid UTF-8, and is turned into
 * up to four candidate keys. The first key that the table holds and that decodes supplies the
 * body. The content type comes from sniffing the body or, failing that, from the extension. For
 * HTML keys the configured content-security-policy is parsed into directives, script-src and
 * style-src gain 'self' and the hash sources, and the policy is rejoined; serve_status_page
 * normalises the path once and feeds both lookup and typing.
 */
#include "config/status_page_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "config/app_config.hpp"
#include "support/ascii.hpp"

namespace brenvo::config {
namespace {

// Size of the stack buffer each decode round fills; larger output comes back over several
// NEEDS_MORE_OUTPUT rounds.
constexpr std::size_t kBrotliChunk = 4096;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Form feed counts as space, vertical tab does not; used for HTML sniffing and for splitting
// policy tokens.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// -1 marks a non-hex character so percent_decode copies the '%' literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each '%' with two hex digits becomes one byte and anything else is copied, e.g. "a%2Fb" gives
// "a/b" (a real separator for key_of later) while "50%off" stays as is; the bytes may be invalid
// UTF-8, hence utf8_lossy next.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one replacement per maximal ill-formed part.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // Only the second byte has lead-specific bounds; later continuation bytes always take 80..BF.
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 starts at A0 to reject overlong three-byte forms; ED stops at 9F so surrogate code
      // points are rejected.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 starts at 90 to reject overlong four-byte forms; F4 stops at 8F so nothing above
      // U+10FFFF passes.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Leads 80..C1 and F5..FF begin no sequence and get one replacement per byte.
    if (length == 0) {
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    // valid counts the lead plus the continuation bytes that fit, stopping at the first
    // out-of-range byte or at the end of input.
    std::size_t valid = 1;
    while (valid < length && i + valid < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[i + valid]);
      bool in_range = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!in_range) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacementCharacter;
    }
    // Advancing by valid rather than length rereads the breaking byte as a new lead: E2 82 41
    // gives one U+FFFD then "A".
    i += valid;
  }
  return out;
}

// "/" followed by the path's components; empty and "." components add nothing.
std::string key_of(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // Runs while start <= size so the part after the last '/' is handled: "a//./b.css" yields
  // "/a/b.css", and an empty path yields "/".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      key.push_back('/');
      key.append(component);
    }
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

// The request path as the lookup sees it: without query and fragment, without one trailing "/",
// percent-decoded, and relative ("index.html" for the root).
std::string normalised_request_path(std::string_view request_path) {
  // With neither '?' nor '#', find_first_of gives npos and substr keeps the whole path.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  // Only one trailing slash is dropped, so "/docs/" becomes "docs" and can match "/docs.html" or
  // "/docs/index.html".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  // Both "" and "/" end here, since "/" is emptied by the trailing-slash step.
  if (decoded.empty()) return "index.html";
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return decoded;
}

bool looks_like_html(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && is_ascii_space(body[start])) ++start;
  body.remove_prefix(start);
  return istarts_with(body, "<!doctype html") || istarts_with(body, "<html");
}

// The lookup and the content type work on the normalised path, which serving computes once.
std::optional<FoundAsset> find_normalised(const StatusPageAssets& assets, const std::string& path) {
  // For "about" the keys are "/about", "/about.html", "/about/index.html", then "/index.html";
  // since the last is always tried, an unknown path gets the root index whenever that entry exists
  // and decodes.
  const std::array<std::string, 4> candidates = {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"),
                                                 std::string("/index.html")};
  for (const std::string& key : candidates) {
    // get gives nothing both for an absent key and for a corrupt entry, so either falls through to
    // the next candidate.
    if (auto body = assets.get(key)) return FoundAsset{key, std::move(*body)};
  }
  return std::nullopt;
}

std::string_view content_type_of(std::string_view path, std::string_view body) {
  // Sniffed HTML overrides the name, so the root index served for "missing.js" is still text/html.
  if (looks_like_html(body)) return "text/html";
  std::string_view name = path;
  // Only the last component's extension counts, so a dot in a folder name is ignored; a name
  // without a dot gets an empty extension and text/html.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ascii_iequals(extension, "css")) return "text/css";
  if (ascii_iequals(extension, "js")) return "text/javascript";
  if (ascii_iequals(extension, "svg")) return "image/svg+xml";
  return "text/html";
}

// One policy directive: the name as written and its source tokens in order.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on ';' and then on ASCII whitespace; the first token of a part is the name and the rest
// are sources. Parts without tokens, such as the one after a trailing ';', are dropped, and
// repeated names stay separate entries.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view text = policy.substr(start, end - start);
    Directive directive;
    std::size_t pos = 0;
    while (pos < text.size()) {
      while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
      std::size_t token_end = pos;
      while (token_end < text.size() && !is_ascii_space(text[token_end])) ++token_end;
      if (token_end > pos) {
        std::string token(text.substr(pos, token_end - pos));
        if (directive.name.empty()) {
          directive.name = std::move(token);
        } else {
          directive.sources.push_back(std::move(token));
        }
      }
      pos = token_end;
    }
    if (!directive.name.empty()) directives.push_back(std::move(directive));
    start = end + 1;
  }
  return directives;
}

// With no hashes of this kind the directive is left untouched and does not even gain 'self'.
void add_sources(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string_view>& sources) {
  if (sources.empty()) return;
  // Names match case-insensitively and only the first match is extended; a missing directive is
  // appended at the end.
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return ascii_iequals(d.name, name); });
  if (it == directives.end()) {
    directives.push_back(Directive{std::string(name), {}});
    it = std::prev(directives.end());
  }
  // Each source is added once: 'self' before the hashes, but after any sources already present.
  auto add = [&](std::string_view source) {
    if (std::find(it->sources.begin(), it->sources.end(), source) == it->sources.end()) it->sources.emplace_back(source);
  };
  add("'self'");
  for (std::string_view source : sources) add(source);
}

}  // namespace

// Feeds all input to one decoder and appends each buffer of output until the decoder reports
// success or failure; the unique_ptr destroys the decoder on every return.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, kBrotliChunk> buffer;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is checked, because a NEEDS_MORE_OUTPUT round has filled the
    // buffer and its bytes would otherwise be lost.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the build stored.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated: all input is already given
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// Linear search on the exact key; each call decompresses anew and returns its own copy.
std::optional<std::string> StatusPageAssets::get(std::string_view key) const {
  auto it = std::find_if(files.begin(), files.end(), [&](const AssetEntry& entry) { return entry.key == key; });
  if (it == files.end()) return std::nullopt;
  return brotli_decompress(it->compressed);
}

// Script hashes apply to every document; inline hashes are appended for every entry whose
// document_key equals the key exactly.
std::vector<CspHashSource> StatusPageAssets::csp_hashes(std::string_view document_key) const {
  std::vector<CspHashSource> sources(script_hashes.begin(), script_hashes.end());
  for (const InlineHashes& document : inline_hashes) {
    if (document.document_key == document_key) sources.insert(sources.end(), document.sources.begin(), document.sources.end());
  }
  return sources;
}

std::optional<FoundAsset> find_status_page_asset(const StatusPageAssets& assets, std::string_view request_path) {
  return find_normalised(assets, normalised_request_path(request_path));
}

std::string_view status_page_content_type(std::string_view request_path, std::string_view body) {
  return content_type_of(normalised_request_path(request_path), body);
}

std::string content_security_policy_with_hashes(std::string_view configured_policy,
                                                std::span<const CspHashSource> hash_sources) {
  std::vector<Directive> directives = parse_policy(configured_policy);
  std::vector<std::string_view> scripts, styles;
  // Any kind other than Script goes to style-src.
  for (const CspHashSource& hash : hash_sources) (hash.kind == CspHashKind::Script ? scripts : styles).push_back(hash.source);
  add_sources(directives, "script-src", scripts);
  add_sources(directives, "style-src", styles);

  // Rejoined with "; " and single spaces, so "default-src 'none';  script-src  'self'" with one
  // script hash becomes "default-src 'none'; script-src 'self'" followed by that hash.
  std::string policy;
  for (const Directive& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const std::string& source : directive.sources) {
      policy += ' ';
      policy += source;
    }
  }
  return policy;
}

// Content-Security-Policy appears only when set, so non-HTML answers carry two headers and HTML
// ones three.
std::vector<std::pair<std::string, std::string>> AppSchemeResponse::headers() const {
  std::vector<std::pair<std::string, std::string>> list;
  list.emplace_back("Content-Type", content_type);
  if (content_security_policy) list.emplace_back("Content-Security-Policy", *content_security_policy);
  list.emplace_back("Access-Control-Allow-Origin", access_control_allow_origin);
  return list;
}

AppSchemeResponse serve_status_page(const StatusPageAssets& assets, std::string_view configured_policy,
                                    std::string_view request_path) {
  AppSchemeResponse response;
  // Set before the lookup so the 404 answer carries it too.
  response.access_control_allow_origin = std::string(kAppOrigin);
  std::string path = normalised_request_path(request_path);
  auto found = find_normalised(assets, path);
  if (!found) {
    response.status = 404;
    response.body = "not found";
    response.content_type = "text/plain; charset=utf-8";
    return response;
  }
  response.content_type = std::string(content_type_of(path, found->body));
  // The policy follows the matched key, not the request: "/about" answered from "/about.html" gets
  // one, while HTML sniffed under another key gets only text/html.
  if (found->key.ends_with(".html")) {
    response.content_security_policy = content_security_policy_with_hashes(configured_policy, assets.csp_hashes(found->key));
  }
  // Moved last, after content_type_of has read the body.
  response.body = std::move(found->body);
  return response;
}

}  // namespace brenvo::config
