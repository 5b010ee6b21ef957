#pragma once
// The managed marketplace block in the profile's "dirizi.patch.yml": which marketplace plugin the
// runtime enables. The file is the only record of the selection.

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/error.hpp"

namespace brenvo {

enum class MarketplaceSelection { None, Zelkmarket, ZelkFish };

// "none", "zelkmarket", "zelk-fish".
std::string_view marketplace_selection_text(MarketplaceSelection selection);
std::optional<MarketplaceSelection> parse_marketplace_selection(std::string_view text);

// Writes the selection into the block of "dirizi.patch.yml" of the profile "brenvo".
VoidResult set_marketplace_selection(MarketplaceSelection selection);
VoidResult write_marketplace_patch(const std::filesystem::path& path, MarketplaceSelection selection);
// Adds the block with the selection "none" when the file lacks either marker.
VoidResult ensure_marketplace_patch(const std::filesystem::path& path);

}  // namespace brenvo
