// The whole profile preparation: its files, the workspace file, and a second run that changes
// nothing.

#include <gtest/gtest.h>

#include "platform/zelk/marketplace.hpp"
#include "platform/zelk/profile.hpp"
#include "profile_sandbox.hpp"

namespace brenvo {
namespace {

using testing::ProfileSandbox;
namespace fs = std::filesystem;

class InstallProfileTest : public ProfileSandbox {
 protected:
  fs::path workspace() const { return profile() / "pnpm-workspace.yaml"; }
};

TEST_F(InstallProfileTest, PreparesEveryPartOfANewProfile) {
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  // The expected workspace text is 10 + 6 + 20 + 24 = 60 bytes, which is the size the next line
  // checks.
  EXPECT_EQ(read(workspace()), "packages:\n  - .\nnodeLinker: hoisted\nautoInstallPeers: false\n");
  EXPECT_EQ(read(workspace()).size(), 60u);
  // Only the managed block's begin marker is checked; the patch of a new profile starts with it.
  EXPECT_TRUE(read(profile() / "dirizi.patch.yml").starts_with("# Brenvo marketplace selection (managed)\n"));
  EXPECT_TRUE(fs::is_regular_file(profile() / "package.json"));
  // The run must leave nothing that leftovers reports anywhere under the home.
  EXPECT_TRUE(leftovers(home_).empty());
}

TEST_F(InstallProfileTest, ASecondPreparationChangesNothing) {
  // A lived-in profile: user members, a user patch, a selection made through the bridge.
  write(profile() / "package.json", R"({"name": "mine", "zelk": {"profile": {"bundles": ["extra"]}}, "x": [1.5]})");
  write(profile() / "dirizi.patch.yml", "- id: mine\n  disabled: false\n");
  ASSERT_TRUE(install_profile(runtime_));
  // The selection is set after the first run, so the second run has to keep this block rather than
  // reset it to nothing selected.
  ASSERT_TRUE(set_marketplace_selection(MarketplaceSelection::ZelkFish));
  const std::string patch = read(profile() / "dirizi.patch.yml");

  // The whole home is compared before and after, so any rewrite, new file or new link fails the
  // check.
  auto before = snapshot(home_);
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(snapshot(home_), before);
  EXPECT_EQ(read(profile() / "dirizi.patch.yml"), patch);  // the selection survives a restart
}

TEST_F(InstallProfileTest, AnExistingWorkspaceEntryIsLeftAlone) {
  // An existing workspace file whose text differs from the default is kept byte for byte.
  write(workspace(), "packages: [mine]\n");
  ASSERT_TRUE(install_profile(runtime_));
  EXPECT_EQ(read(workspace()), "packages: [mine]\n");
}

TEST_F(InstallProfileTest, AWorkspaceDirectoryIsLeftAlone) {
  // A directory at the workspace path, rather than a file, is neither replaced nor emptied.
  write(workspace() / "inside", "x");
  ASSERT_TRUE(install_profile(runtime_));
  EXPECT_EQ(read(workspace() / "inside"), "x");
}

TEST_F(InstallProfileTest, ADanglingWorkspaceLinkDoesNotRedirectTheWrite) {
  fs::create_directories(profile());
  const fs::path elsewhere = root() / "elsewhere.yaml";
  // The link points at a file that does not exist, so writing through it would create
  // elsewhere.yaml.
  fs::create_symlink(elsewhere, workspace());
  ASSERT_TRUE(install_profile(runtime_));
  EXPECT_TRUE(is_link(workspace()));
  // symlink_status is used so that even a link left at elsewhere would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
  EXPECT_TRUE(leftovers(profile()).empty());
}

TEST_F(InstallProfileTest, AnIncompleteMarketplaceBlockStopsThePreparation) {
  // The file holds only the begin marker, so the patch step fails before the links and the
  // workspace are made.
  write(profile() / "dirizi.patch.yml", "# Brenvo marketplace selection (managed)\n");
  auto result = install_profile(runtime_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Brenvo marketplace patch markers are incomplete");
  // The manifest comes first and is written; the links and the workspace come later.
  EXPECT_TRUE(fs::exists(profile() / "package.json"));
  // symlink_status makes a dangling plugin link count as present, so the check proves no link was
  // made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link_path("@brenvo/brenvo"))));
  EXPECT_FALSE(fs::exists(workspace()));
}

}  // namespace
}  // namespace brenvo
