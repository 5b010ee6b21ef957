#pragma once
// UTF-8 helpers: lossy decoding, counting and cutting by Unicode scalar values, cutting by bytes
// at a character boundary, trimming Unicode White_Space.

#include <cstddef>
#include <string>
#include <string_view>

namespace brenvo::utf8 {

bool is_valid(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart,
// as the WHATWG decoder does).
std::string lossy(std::string_view bytes);

// Number of scalar values of valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The first `count` scalar values of valid UTF-8 text.
std::string_view take_scalars(std::string_view text, std::size_t count);

// The largest index <= `index` (clamped to the size) that starts a character or is the end.
std::size_t floor_boundary(std::string_view text, std::size_t index);
// The smallest index >= `index` that starts a character or is the end.
std::size_t ceil_boundary(std::string_view text, std::size_t index);

bool is_white_space(char32_t scalar);
// `text` without the Unicode White_Space at both ends.
std::string_view trim(std::string_view text);

// Decodes the scalar at `index` of valid text, advancing `index`.
char32_t next_scalar(std::string_view text, std::size_t& index);

// Appends the encoding of a scalar value (at most U+10FFFF, no surrogate).
void append(std::string& out, char32_t scalar);

}  // namespace brenvo::utf8
