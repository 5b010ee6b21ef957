/*
 * Parses an absolute URL with the URL standard's state machine and writes it back through
 * `Url::href`. `parse` turns the input into trimmed code points and walks a pointer through them;
 * a state may step the pointer back so that the next state rereads a code point. The authority's
 * host text goes to `parse_host`, which chooses IPv6, opaque, IPv4 or domain parsing, domains
 * going through ICU's UTS #46 conversion. Each component is percent-encoded as it is read, with a
 * set chosen by component and by whether the scheme is special. With no base URL, input lacking a
 * scheme fails.
 */
#include "support/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace brenvo::url {
namespace {

// Every read past the input's end gives this value, which lies above any Unicode scalar value.
constexpr char32_t kEof = 0xFFFFFFFF;

enum class Set { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Each set holds every code point outside printable ASCII plus a few characters: SpecialQuery and
// Path extend Query, and Userinfo extends Path, its range '[' to '^' adding '[', backslash, ']'
// and '^'.
bool in_set(char32_t c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0Control: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// A code point in the set is written as its UTF-8 bytes, each as %XX in upper-case hex: U+00E9
// gives "%C3%A9", and a space in the Path set gives "%20".
void percent_encode(std::string& out, char32_t c, Set set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  utf8::append(bytes, c);
  for (unsigned char b : bytes) out += fmt::format("%{:02X}", b);
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Only a '%' followed by two hex digits is decoded; "%zz", or "%4" at the end, is copied as it
// stands. The result is bytes, which need not be UTF-8.
std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() &&
        hex_value(static_cast<unsigned char>(input[i + 1])) >= 0 && hex_value(static_cast<unsigned char>(input[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The special schemes that have a default port; `file` is special but has none, so its port is
// never dropped.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every C0 control, '%' and DEL, because they are checked after
// percent-decoding and IDNA.
bool is_forbidden_domain(char32_t c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// --- IPv4 -------------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // A "0x" or "0X" prefix selects hex and a leading 0 octal: "0x7f" is 127, "010" is 8, "0" alone
  // stays decimal because it is one character, and "0x" with no digits is 0.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(static_cast<unsigned char>(c));
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // 2^40 is above the largest value `parse_ipv4` accepts for any part (below 2^32), and capping
    // there keeps a long run of digits from wrapping back into range.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // saturate: any such value fails
  }
  return value;
}

// Always yields at least one part: "a..b" gives "a", "", "b" and "" gives one empty part, so
// callers may use `back()` without checking.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = input.find('.', start);
    parts.push_back(input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One trailing dot is allowed, so "foo.1." checks "1". The last label counts as a number when it
// is all decimal digits, even one such as "09" that later fails, or when it parses as hex or
// octal: "foo.0x" is an IPv4 candidate, "foo.bar" is not.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view input) {
  const std::string kError = "invalid IPv4 address";
  auto parts = split_dots(input);
  // A single trailing dot is dropped before the parts are counted.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(kError);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(kError);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(kError);
  }
  // With n parts the last may fill 5 - n bytes: below 2^32 for one part, below 2^8 for four.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(kError);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 255, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
}

// --- IPv6 -------------------------------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(const std::u32string& input) {
  // Reads the text between the brackets into eight 16-bit pieces; `compress` is the piece index
  // where "::" stood, and the pieces read after it are moved to the end once the text is read.
  const std::string kError = "invalid IPv6 address";
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };
  // A leading ':' must begin "::"; skipping a piece here makes "::" stand for at least one zero
  // piece.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(kError);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::unexpected(kError);
    if (at(p) == ':') {
      // A second "::" in the same address fails.
      if (compress) return std::unexpected(kError);
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    // At most four hex digits make a piece; a fifth is not consumed and fails the checks below.
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A '.' after digits starts an embedded IPv4 address: the digits just read are reread as
    // decimal, and since it fills two pieces at most six may precede it.
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(kError);
      p -= length;
      if (piece > 6) return std::unexpected(kError);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::unexpected(kError);
        }
        if (!is_ascii_digit(at(p))) return std::unexpected(kError);
        while (is_ascii_digit(at(p))) {
          std::uint32_t number = at(p) - '0';
          // A number of several digits may not start with 0, and each must stay at most 255.
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return std::unexpected(kError);
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::unexpected(kError);
          ++p;
        }
        // Two numbers fill one piece: 192 then 168 gives 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(kError);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the end fails.
      if (at(p) == kEof) return std::unexpected(kError);
    } else if (at(p) != kEof) {
      return std::unexpected(kError);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, leaving zeros between: in "1::2" the 2 lands in
    // address[2] with compress 2 and piece 3, so one swap moves it to address[7], giving
    // 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be given.
    return std::unexpected(kError);
  }
  // Serialise with the first longest run of two or more zero pieces compressed.
  std::optional<std::size_t> best;
  // Starting at 1 means only a run of two or more zero pieces is compressed, and the strict '>'
  // keeps the first of equal runs: 1,0,0,2,0,0,0,3 compresses the run at index 4 and prints
  // [1:0:0:2::3].
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) { ++i; continue; }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best && *best == i) {
      // At index 0 no piece precedes, so both colons are written; elsewhere the previous piece
      // already wrote one. The rest of the run is then skipped up to the next nonzero piece.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", address[i]);
    if (i != 7) out += ":";
  }
  return out + "]";
}

// --- hosts ------------------------------------------------------------------------------------

// UTS #46 as the URL standard runs it: non-transitional, CheckHyphens and UseSTD3ASCIIRules off,
// CheckBidi and CheckJoiners on. The object is immutable once made and serves every thread.
const UIDNA* url_idna() {
  // Made once on first use; a failed open is kept as null, and every later domain that needs ICU
  // then fails.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// What ICU reports but the URL standard does not check: hyphen placement (CheckHyphens off) and
// label and name lengths (VerifyDnsLength off).
constexpr std::uint32_t kUncheckedIdnaErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                               UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                               UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Plain ASCII domains without an "xn--" label are only lower-cased; anything else, including ASCII
// with a Punycode label, is converted and checked by ICU.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  auto invalid = [] { return std::unexpected(std::string("invalid international domain name")); };
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string lowered;
    for (char c : domain) lowered.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
    bool punycode = false;
    for (auto label : split_dots(lowered)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return lowered;
  }
  const UIDNA* idna = url_idna();
  // ICU takes lengths as int32, so the input is capped at a quarter of the int32 maximum before
  // the buffer of four times its size is made.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    return invalid();
  }
  std::string out(domain.size() * 4 + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                                 static_cast<std::int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the length it needs; the buffer is regrown to that plus one and the
    // call made once more, and a second overflow fails.
    if (status == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // Error bits the URL standard does not check are masked out; any other bit, such as a bidi or
    // joiner failure, refuses the domain.
    if (U_FAILURE(status) || (info.errors & ~kUncheckedIdnaErrors) != 0) return invalid();
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return invalid();
}

// `opaque` is true for non-special schemes: their hosts are neither decoded nor converted, only
// checked for forbidden code points and C0-encoded.
std::expected<std::string, std::string> parse_host(const std::u32string& input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    // "[]" reaches `parse_ipv6` as empty text, which fails for having fewer than eight pieces.
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host(c)) return std::unexpected(std::string("invalid domain character"));
      percent_encode(out, c, Set::C0Control);
    }
    return out;
  }
  if (input.empty()) return std::unexpected(std::string("empty host"));
  std::string raw;
  for (char32_t c : input) utf8::append(raw, c);
  // Percent escapes are decoded before conversion, so "ex%41mple" is examined as "exAmple" and
  // lower-cased to "example".
  std::string domain = utf8::lossy(percent_decode(raw));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // A conversion that yields nothing is refused as an empty host.
  if (ascii->empty()) return std::unexpected(std::string("empty host"));
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain(c)) return std::unexpected(std::string("invalid domain character"));
  }
  // A host such as "127.1" or "example.0x10" must then be valid IPv4 or fail; "example.com" stays
  // a domain.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- paths ------------------------------------------------------------------------------------

bool is_windows_drive_letter(const std::string& s, bool normalized) {
  // Two characters, an ASCII letter then ':' or, when not yet normalized, '|': "C:" and "c|"
  // qualify.
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized && s[1] == '|'));
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return s;
}

// Dot segments may be percent-encoded in either case, so "%2E" is a single dot and ".%2e" a double
// dot.
bool is_single_dot(const std::string& s) { return s == "." || lower_ascii(s) == "%2e"; }
bool is_double_dot(const std::string& s) {
  std::string l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority,
  Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

}  // namespace

// Username and password are already encoded and are written only when one of them is nonempty.
// Without a host, a path starting with an empty segment would print as "//..." and read back as an
// authority, so "/." is inserted: path "", "x" gives "scheme:/.//x".
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  if (opaque_path) {
    out += path_opaque;
  } else {
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view raw_input) {
  // Longer inputs are refused before any decoding.
  if (raw_input.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("URLs more than 4 GB are not supported"));
  }
  // The text is made valid UTF-8 and decoded into code points, so every state reads one code point
  // at a time.
  std::string text = utf8::lossy(raw_input);
  std::u32string input;
  for (std::size_t i = 0; i < text.size();) input.push_back(utf8::next_scalar(text, i));
  std::size_t begin = 0, end = input.size();
  while (begin < end && input[begin] <= 0x20) ++begin;
  while (end > begin && input[end - 1] <= 0x20) --end;
  std::u32string cleaned;
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != 0x09 && input[i] != 0x0A && input[i] != 0x0D) cleaned.push_back(input[i]);
  }
  input = std::move(cleaned);

  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;
  // `at_sign_seen` keeps a later '@' as "%40" in the userinfo, `password_token_seen` sends
  // everything after the userinfo's first ':' to the password, and `inside_brackets` keeps an IPv6
  // host's colons from being read as the port separator.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto special = [&] { return is_special(url.scheme); };
  auto to_utf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t c : s) utf8::append(out, c);
    return out;
  };

  // Each state may step `pointer` back so that the next state reads the same code point again;
  // reads past the end give kEof.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    char32_t c = pointer < static_cast<std::ptrdiff_t>(input.size()) ? input[pointer] : kEof;
    auto remaining_starts_with = [&](char32_t x) {
      return pointer + 1 < static_cast<std::ptrdiff_t>(input.size()) && input[pointer + 1] == x;
    };
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Stepping back from 0 to -1 lets the loop's increment start NoScheme at the first code
          // point; NoScheme always fails, as there is no base.
          --pointer;
        }
        break;
      case State::Scheme:
        if (c != kEof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            // A non-special scheme followed by '/': the first '/' is consumed here and
            // PathOrAuthority looks at the next one, a second '/' starting an authority; without
            // any '/' the rest is an opaque path, as in "mailto:x".
            state = State::PathOrAuthority;
            ++pointer;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // Not a scheme after all: the parse restarts at the first code point in NoScheme, which
          // fails.
          pointer = -1;
        }
        break;
      case State::NoScheme:
        return std::unexpected(std::string("relative URL without a base"));
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) ++pointer;
        else --pointer;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // Only the first ':' across all '@'-separated chunks splits username from password;
            // later colons are encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b, Set::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(std::string("empty host"));
          // Rewinds to just before the buffered host text, so the loop's increment lets the host
          // state reread it, terminator included.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::Host:
        // A ':' outside brackets ends the host and starts the port; inside "[...]" it belongs to
        // the IPv6 address.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(std::string("empty host"));
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url.host = *host;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Steps back so that PathStart reads the terminator.
          --pointer;
          if (special() && buffer.empty()) return std::unexpected(std::string("empty host"));
          auto host = parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url.host = *host;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::Port:
        if (c != kEof && is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint64_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Checked after every digit, so a long run of digits fails before the value can
              // wrap.
              if (port > 65535) return std::unexpected(std::string("invalid port number"));
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          // Any other character, such as a letter, fails the port.
          return std::unexpected(std::string("invalid port number"));
        }
        break;
      case State::File:
        url.scheme = "file";
        // A file URL always has a host, empty when none is given.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --pointer;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --pointer;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          std::string text_buffer = to_utf8(buffer);
          if (is_windows_drive_letter(text_buffer, false)) {
            state = State::Path;  // the buffer stays: it becomes the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? "" : *host;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // A non-special path starts only if something follows; at the end the path stays empty.
          state = State::Path;
          if (c != '/') --pointer;
        }
        break;
      case State::Path: {
        bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          std::string segment = to_utf8(buffer);
          // ".." drops the last segment, and when it ends the path an empty segment is added:
          // "/a/b/.." gives "/a/" while "/a/b/../c" gives "/a/c".
          if (is_double_dot(segment)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            // "." is dropped, adding an empty segment only when it ends the path: "/a/." gives
            // "/a/".
            url.path.emplace_back();
          } else if (!is_single_dot(segment)) {
            // Only the first segment of a file path is taken as a drive letter, with '|'
            // normalized to ':'.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(segment, false)) {
              segment[1] = ':';
            }
            url.path.push_back(segment);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          std::string encoded;
          // Every non-ASCII code point is escaped, so the buffer holds only ASCII and the dot
          // checks see escaped dots such as "%2e" as written.
          percent_encode(encoded, c, Set::Path);
          for (unsigned char b : encoded) buffer.push_back(b);
        }
        break;
      }
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Opaque paths encode only C0 controls and non-ASCII; spaces and other printable
          // characters stay as given.
          percent_encode(url.path_opaque, c, Set::C0Control);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is encoded only once it is complete; special schemes also encode the
          // apostrophe.
          for (char32_t b : buffer) percent_encode(*url.query, b, special() ? Set::SpecialQuery : Set::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::Fragment:
        // Everything after the first '#' is fragment, including any further '#'.
        if (c != kEof) percent_encode(*url.fragment, c, Set::Fragment);
        break;
    }
    // The loop ends only once kEof is read with the pointer at or past the end; a state that steps
    // back on kEof gets to read it again in its new state.
    if (c == kEof && pointer >= static_cast<std::ptrdiff_t>(input.size())) break;
  }
  return url;
}

}  // namespace brenvo::url
