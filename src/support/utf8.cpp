/*
 * Validates, repairs and slices UTF-8 text. valid_sequence checks one sequence against the
 * well-formed byte ranges and, on failure, reports how many bytes form the bad prefix; is_valid
 * and lossy walk the input with it. The other helpers assume valid text and only tell lead bytes
 * from continuation bytes. trim pairs next_scalar with floor_boundary to strip white space at both
 * ends.
 */
#include "support/utf8.hpp"

namespace brenvo::utf8 {
namespace {

// Length of the valid sequence at `i`, or 0 with `invalid_len` set to the maximal invalid
// subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& invalid_len) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  invalid_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // A second byte below A0 after E0 would be an overlong form, and one above 9F after ED would
    // encode a surrogate, so both are refused.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // Raising the floor to 90 after F0 rejects overlong four-byte forms; capping at 8F after F4
    // keeps values at or below U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80..C1 and F5..FF never start a sequence, so one byte is replaced and invalid_len
    // stays 1.
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need + 1) return need + 1;
  // Counts the lead plus the continuations accepted so far: for E2 82 41, k stops at 2, so E2 82
  // become one U+FFFD and 41 is read again.
  invalid_len = k;
  return 0;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  // Correct only for valid text, since it just skips 10xxxxxx bytes.
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

std::string_view take_scalars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      // Stops at the lead byte of scalar count+1: for "hé!" with count 2 it returns the first 3
      // bytes; with fewer scalars the whole text comes back.
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::size_t floor_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (index > 0 && is_continuation(text[index])) --index;
  return index;
}

std::size_t ceil_boundary(std::string_view text, std::size_t index) {
  if (index >= text.size()) return text.size();
  while (index < text.size() && is_continuation(text[index])) ++index;
  return index;
}

char32_t next_scalar(std::string_view text, std::size_t& index) {
  auto b = static_cast<unsigned char>(text[index++]);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  // The mask keeps the lead's payload bits: 1F, 0F or 07 for 1, 2 or 3 continuation bytes.
  char32_t value = b & (0x3F >> extra);
  for (int k = 0; k < extra && index < text.size(); ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[index++]) & 0x3F);
  }
  return value;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!is_white_space(next_scalar(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Backs up to the lead byte of the last scalar so it decodes whole.
    std::size_t begin = floor_boundary(text, end - 1);
    std::size_t probe = begin;
    if (!is_white_space(next_scalar(text, probe))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace brenvo::utf8
