/*
 * Keeps a managed block in the profile patch file that sets which of the two marketplace plugins
 * the runtime disables, and turns the selection into its text form and back.
 * write_marketplace_patch holds a process-wide lock while it reads the file, builds a new block,
 * and swaps it in for the text between the begin and end markers (or appends it when there are
 * none). The text outside the block is kept, with white space trimmed where it joins the block.
 * The file is written atomically, and only when its text changed. ensure_marketplace_patch calls
 * write_marketplace_patch with the "none" selection only when a marker is missing, and
 * set_marketplace_selection points it at the "brenvo" profile's file.
 */
#include "platform/zelk/marketplace.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "support/atomic_file.hpp"
#include "support/desktop_log.hpp"
#include "support/fatal.hpp"
#include "support/utf8.hpp"

namespace brenvo {
namespace fs = std::filesystem;

namespace {

// Whatever lies between the begin marker and the end of the end marker is dropped on every rewrite
// and replaced by a fresh block.
constexpr std::string_view kBeginMarker = "# Brenvo marketplace selection (managed)";
constexpr std::string_view kEndMarker = "# End Brenvo marketplace selection";

// Makes every read-change-write of the block one step within the process.
PoisonMutex<int>& marketplace_patch_lock() {
  static PoisonMutex<int> lock("marketplace patch lock");
  return lock;
}

std::string build_block(MarketplaceSelection selection) {
  // A flag is "false" only for the chosen marketplace, so ZelkFish gives hub false and zelk-market
  // true, and None leaves both true.
  const char* hub = selection == MarketplaceSelection::ZelkFish ? "false" : "true";
  const char* market = selection == MarketplaceSelection::Zelkmarket ? "false" : "true";
  return fmt::format("{}\n- id: hub\n  disabled: {}\n- id: zelk-market\n  disabled: {}\n{}\n", kBeginMarker, hub,
                     market, kEndMarker);
}

// The file's text; a missing file is the empty text.
Result<std::string> read_patch(const fs::path& path) {
  auto bytes = read_regular_file(path, kProfileReadLimit);
  if (!bytes) {
    // A missing file reads as empty text, so the first write creates a file holding only the
    // block.
    if (bytes.error().code == std::errc::no_such_file_or_directory) return std::string();
    return fail(file_error("read Brenvo profile patch", path, bytes.error()));
  }
  // Bytes that are not UTF-8 fail here, so the trim helpers below can walk the text by scalars.
  if (!utf8::is_valid(*bytes)) {
    return fail(file_error("read Brenvo profile patch", path,
                           IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8")));
  }
  return std::move(*bytes);
}

// Valid UTF-8 text without its trailing Unicode White_Space.
std::string_view trim_end(std::string_view text) {
  // end is the byte just past the last scalar that is not white space; for "a \n" it ends at 1,
  // giving "a", and for text that is all white space it stays 0.
  std::size_t end = 0;
  for (std::size_t index = 0; index < text.size();) {
    char32_t scalar = utf8::next_scalar(text, index);
    if (!utf8::is_white_space(scalar)) end = index;
  }
  return text.substr(0, end);
}

// Valid UTF-8 text without its leading Unicode White_Space.
std::string_view trim_start(std::string_view text) {
  for (std::size_t index = 0; index < text.size();) {
    std::size_t start = index;
    if (!utf8::is_white_space(utf8::next_scalar(text, index))) return text.substr(start);
  }
  return {};
}

}  // namespace

std::string_view marketplace_selection_text(MarketplaceSelection selection) {
  switch (selection) {
    case MarketplaceSelection::None: return "none";
    case MarketplaceSelection::Zelkmarket: return "zelkmarket";
    case MarketplaceSelection::ZelkFish: return "zelk-fish";
  }
  // Reached only for a value outside the three enumerators.
  return "none";
}

std::optional<MarketplaceSelection> parse_marketplace_selection(std::string_view text) {
  if (text == "none") return MarketplaceSelection::None;
  if (text == "zelkmarket") return MarketplaceSelection::Zelkmarket;
  if (text == "zelk-fish") return MarketplaceSelection::ZelkFish;
  return std::nullopt;
}

VoidResult set_marketplace_selection(MarketplaceSelection selection) {
  auto home = resolve_zelk_home();
  if (!home) return fail(home.error());
  return write_marketplace_patch(*home / "profiles" / "brenvo" / "dirizi.patch.yml", selection);
}

VoidResult write_marketplace_patch(const fs::path& path, MarketplaceSelection selection) {
  auto guard = marketplace_patch_lock().lock();

  auto text = read_patch(path);
  if (!text) return fail(text.error());
  const std::string block = build_block(selection);

  // The markers are found anywhere in the text, not only as whole lines: files written so far
  // rely on that.
  const std::size_t begin = text->find(kBeginMarker);
  const std::size_t end = text->find(kEndMarker);
  const bool has_begin = begin != std::string::npos;
  const bool has_end = end != std::string::npos;

  std::string updated;
  // With only one marker present, the file is left as it is rather than guessing where the block
  // ends.
  if (has_begin != has_end) return fail_message("Brenvo marketplace patch markers are incomplete");
  if (!has_begin) {
    const std::string_view head = trim_end(*text);
    // Text that is blank or is the empty YAML sequence "[]" gives way to the block alone; any
    // other text keeps its content, then a blank line, then the block.
    if (head.empty() || utf8::trim(*text) == "[]") {
      updated = block;
    } else {
      updated = fmt::format("{}\n\n{}", head, block);
    }
  } else {
    // Each find returns the first occurrence, so an end marker that appears only before the begin
    // marker is refused here.
    if (end < begin) return fail_message("Brenvo marketplace patch markers are out of order");
    const std::string_view head = trim_end(std::string_view(*text).substr(0, begin));
    const std::string_view tail = trim_start(std::string_view(*text).substr(end + kEndMarker.size()));
    if (!head.empty()) updated.append(head).append("\n\n");
    updated.append(block);
    // The block already ends in "\n", so this break leaves one blank line before the kept tail.
    if (!tail.empty()) updated.append("\n").append(tail);
  }

  // Unchanged text is never rewritten, so repeating a selection costs no write.
  if (updated == *text) return {};
  // The block is added to what was read: a file near the reader's limit could pass it, and every
  // later start-up would then fail to read the file. It stays as it was instead.
  if (updated.size() > kProfileReadLimit) {
    return fail(file_error("install Brenvo profile patch", path,
                           IoError::custom(std::errc::file_too_large,
                                           fmt::format("the rewritten patch would be larger than {} bytes; "
                                                       "remove what you added to this file, or move it away "
                                                       "so that the next start writes a new one",
                                                       kProfileReadLimit))));
  }
  if (auto written = write_file_atomically(path, updated); !written) {
    return fail(file_error("install Brenvo profile patch", path, written.error()));
  }
  return {};
}

VoidResult ensure_marketplace_patch(const fs::path& path) {
  auto text = read_patch(path);
  if (!text) return fail(text.error());
  // This read happens outside the lock; write_marketplace_patch reads the file again under the
  // lock before it changes anything.
  if (text->find(kBeginMarker) != std::string::npos && text->find(kEndMarker) != std::string::npos) return {};
  return write_marketplace_patch(path, MarketplaceSelection::None);
}

}  // namespace brenvo
