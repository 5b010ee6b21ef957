// Stand-in for the marketplace writer, linked into the bridge tests only while the host has none
// of its own. It behaves as the real one does for a patch file that does not exist yet: it writes
// the managed block into the profile "brenvo" of the Zelk home, and fails with the real error
// label when the profile directory is missing.

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "platform/zelk/marketplace.hpp"
#include "support/desktop_log.hpp"

namespace brenvo {

std::string_view marketplace_selection_text(MarketplaceSelection selection) {
  switch (selection) {
    case MarketplaceSelection::None: return "none";
    case MarketplaceSelection::Zelkmarket: return "zelkmarket";
    case MarketplaceSelection::ZelkFish: return "zelk-fish";
  }
  return "none";
}

std::optional<MarketplaceSelection> parse_marketplace_selection(std::string_view text) {
  for (auto selection : {MarketplaceSelection::None, MarketplaceSelection::Zelkmarket, MarketplaceSelection::ZelkFish}) {
    if (marketplace_selection_text(selection) == text) return selection;
  }
  return std::nullopt;
}

VoidResult set_marketplace_selection(MarketplaceSelection selection) {
  auto home = resolve_zelk_home();
  if (!home) return fail(home.error());
  auto dir = *home / "profiles" / "brenvo";
  auto path = dir / "dirizi.patch.yml";
  if (!std::filesystem::is_directory(dir)) return fail(file_error("install Brenvo profile patch", path, IoError::from_errno(ENOENT)));
  std::ofstream(path, std::ios::binary) << fmt::format(
      "# Brenvo marketplace selection (managed)\n- id: hub\n  disabled: {}\n- id: zelk-market\n  disabled: {}\n"
      "# End Brenvo marketplace selection\n",
      selection == MarketplaceSelection::ZelkFish ? "false" : "true",
      selection == MarketplaceSelection::Zelkmarket ? "false" : "true");
  return {};
}

VoidResult write_marketplace_patch(const std::filesystem::path&, MarketplaceSelection) {
  return fail_message("not part of the stand-in");
}
VoidResult ensure_marketplace_patch(const std::filesystem::path&) { return fail_message("not part of the stand-in"); }

}  // namespace brenvo
