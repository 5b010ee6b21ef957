#pragma once
// JSON: the strict record reader and the dump forms the host writes.
//
// Records read from disk or from peers go through `parse_strict`: no byte-order mark, no member
// given twice, nothing but whitespace after the document. nlohmann accepts the first two
// silently, so they are checked here. Dumps always replace invalid UTF-8 instead of throwing.
//
// Every reader here refuses arrays and objects nested deeper than `kMaxNesting`: copying, dumping
// and comparing a tree recurse once per level, so a deep document would overflow the stack, and a
// pretty dump of one grows with the square of its depth.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace brenvo::json {

using Json = nlohmann::json;                // keys in byte order
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order

// Far deeper than any record, request, manifest or page message the host meets.
inline constexpr std::size_t kMaxNesting = 512;

Result<Json> parse_strict(std::string_view text);
Result<OrderedJson> parse_strict_ordered(std::string_view text);
// The strict reader for a record that reads only `read_members` of its top-level object and
// ignores everything else at every depth: a repeat of one of those members is refused (with the
// same text as `parse_strict`), a repeat anywhere else is not the record's business.
Result<Json> parse_strict_reading(std::string_view text, std::span<const std::string_view> read_members);
// nlohmann's own reading (a byte-order mark skipped, the last of a repeated member kept), for
// messages that are no records; only the nesting is limited. The error is the reader's text.
Result<Json> parse_lenient(std::string_view text);
// The error of a text whose reader stopped at an array or object past `kMaxNesting`: "recursion
// limit exceeded" at that bracket's line and column.
JsonError nesting_error(std::string_view text);

std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Two-space indentation, no final line feed.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);
// The pretty form indented only `depth` levels down: the arrays and objects nested fewer than
// `depth` levels below the top (which is level 0) are written as `dump_pretty` writes them, each
// deeper one compact on its parent's line. Indentation costs two bytes per level on every line, so
// a deep document's full pretty form grows with the square of its depth; cut off, it does not.
// Depth 0 is `dump_compact`; a depth past the document's nesting is `dump_pretty`.
std::string dump_pretty_to_depth(const Json& value, std::size_t depth);
// The size of `dump_pretty_to_depth(value, d)` for each d from 0 up to the first depth whose form
// is the full pretty one (the last entry), measured without writing the forms.
std::vector<std::size_t> pretty_sizes_by_depth(const Json& value);

// How the reader names a value's kind in its type errors ("null", "string", "map", ...).
const char* type_word(const Json& value);
const char* type_word(const OrderedJson& value);

// Typed member access for records: a missing member, null where a value is required, or a
// value of another type fails with a `Json` error naming the member.
DesktopError json_error(std::string description);
// A whole record must be an object: anything else fails as "invalid type: {kind}, expected struct
// {record}".
VoidResult require_record_object(const Json& value, std::string_view record);
template <class J>
Result<const J*> require_member(const J& object, std::string_view key);
template <class J>
Result<std::string> require_string(const J& object, std::string_view key);
template <class J>
Result<std::uint64_t> require_u64(const J& object, std::string_view key);
// An unsigned integer below 2^32.
template <class J>
Result<std::uint32_t> require_u32(const J& object, std::string_view key);
template <class J>
Result<bool> require_bool(const J& object, std::string_view key);
template <class J>
Result<const J*> require_object(const J& object, std::string_view key);
// Absent or null gives nothing; another type fails.
template <class J>
Result<std::optional<std::string>> optional_string(const J& object, std::string_view key);

}  // namespace brenvo::json
