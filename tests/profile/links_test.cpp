// The module links beside the profile and the legacy entries inside it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/zelk/profile.hpp"
#include "platform/zelk/profile_links.hpp"
#include "profile_sandbox.hpp"

namespace brenvo {
namespace {

using testing::kLinkedPackages;
using testing::ProfileSandbox;
namespace fs = std::filesystem;

// Fixture adding two helpers: a check that every linked package leads into one runtime, and a way
// to make user-owned directories outside the runtimes directory.
class LinksTest : public ProfileSandbox {
 protected:
  void expect_links_into(const RuntimeInfo& info) {
    // Each name in kLinkedPackages must be a link whose target equals module_dir for the given
    // runtime; ASSERT stops at the first name that is not a link.
    for (const auto& package : kLinkedPackages) {
      ASSERT_TRUE(is_link(link_path(package))) << package;
      EXPECT_EQ(target_of(link_path(package)), module_dir(info, package)) << package;
    }
  }
  // A directory outside the runtimes directory, with a file the tests check survives.
  fs::path outside_directory(const std::string& name) {
    // keep.txt lets a test prove that removing or replacing a link left the directory it led to
    // intact.
    fs::path dir = root() / "outside" / name;
    write(dir / "package.json", "{}");
    write(dir / "keep.txt", "keep");
    return dir;
  }
};

TEST_F(LinksTest, AFreshHomeGetsLinksIntoTheInstalledRuntime) {
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  expect_links_into(runtime_);
  // The scope directories that hold the scoped links must be real directories; symlink_status
  // keeps a link to a directory from passing.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home_ / "profiles" / "node_modules" / "@brenvo")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(home_ / "profiles" / "node_modules" / "@zelk-fish")));
  // The links resolve to the packages themselves.
  EXPECT_EQ(read(link_path("zelkmarket") / "package.json"), R"({"name":"zelkmarket"})");
  EXPECT_TRUE(leftovers(home_).empty());
}

TEST_F(LinksTest, LinksIntoAnOlderRuntimeAreReplaced) {
  // The older runtime rt-0 is installed first, so the second run meets links into a different
  // runtime and must retarget every one.
  RuntimeInfo older = make_runtime("rt-0");
  ASSERT_TRUE(install_profile(older));
  expect_links_into(older);
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  expect_links_into(runtime_);
  EXPECT_TRUE(leftovers(home_).empty());
}

TEST_F(LinksTest, AForeignLinkStaysExceptForTheIntegrationPlugin) {
  fs::create_directories(link_path("@brenvo/brenvo").parent_path());
  fs::path market = outside_directory("market");
  fs::path plugin = outside_directory("plugin");
  // Two foreign links: zelkmarket's link is kept, while the plugin's @brenvo/brenvo link is
  // retargeted into the runtime and its old target keeps its files.
  fs::create_directory_symlink(market, link_path("zelkmarket"));
  fs::create_directory_symlink(plugin, link_path("@brenvo/brenvo"));

  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(target_of(link_path("zelkmarket")), market);
  EXPECT_EQ(target_of(link_path("@brenvo/brenvo")), module_dir(runtime_, "@brenvo/brenvo"));
  EXPECT_EQ(read(plugin / "keep.txt"), "keep");
}

TEST_F(LinksTest, APlainDirectoryAtALinkPathStays) {
  // A real directory with user content at zelkmarket's link path is kept, and the other links are
  // still made.
  write(link_path("zelkmarket") / "user.txt", "mine");
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(is_link(link_path("zelkmarket")));
  EXPECT_EQ(read(link_path("zelkmarket") / "user.txt"), "mine");
  EXPECT_TRUE(is_link(link_path("@zelk-fish/hub")));
}

TEST_F(LinksTest, DanglingLinksIntoARemovedRuntimeAreReplaced) {
  RuntimeInfo older = make_runtime("rt-0");
  ASSERT_TRUE(install_profile(older));
  // Deleting rt-0 leaves every link dangling; links whose targets lay in the runtimes directory
  // are replaced, while the one redirected outside it is kept.
  fs::remove_all(older.root);
  // A dangling link that leads outside the runtimes directory is the user's.
  fs::remove(link_path("@zelk-fish/hub"));
  fs::create_directory_symlink(root() / "outside" / "gone", link_path("@zelk-fish/hub"));

  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(target_of(link_path("@brenvo/brenvo")), module_dir(runtime_, "@brenvo/brenvo"));
  EXPECT_EQ(target_of(link_path("zelkmarket")), module_dir(runtime_, "zelkmarket"));
  EXPECT_EQ(target_of(link_path("@zelk-fish/hub")), root() / "outside" / "gone");
}

TEST_F(LinksTest, ALinkThroughALinkedRuntimesPathIsRecognisedAsTheSameDirectory) {
  // The runtime reached through a link to its directory: the existing link leads to the same
  // place and is left as it is.
  ASSERT_TRUE(install_profile(runtime_));
  // runtimes-alias is a directory link to the runtimes directory, so alias.root names the same
  // rt-1 through another path; the unchanged snapshot shows the existing links are accepted rather
  // than rewritten.
  fs::create_directory_symlink(runtimes_, root() / "runtimes-alias");
  RuntimeInfo alias = runtime_;
  alias.root = root() / "runtimes-alias" / "rt-1";
  auto before = snapshot(home_);
  ASSERT_TRUE(install_profile(alias));
  EXPECT_EQ(snapshot(home_), before);
}

TEST_F(LinksTest, AModuleWithoutPackageJsonFails) {
  // Removing one module's package.json makes the whole run fail, and the message names that
  // module's directory.
  fs::remove(module_dir(runtime_, "@zelk-fish/hub") / "package.json");
  auto result = install_profile(runtime_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), fmt::format("embedded runtime module is missing its package.json: {}",
                                               module_dir(runtime_, "@zelk-fish/hub").string()));
}

TEST_F(LinksTest, AnUnsafePluginEntryFails) {
  // A plugin entry that climbs out of the runtime with .. is refused by name.
  runtime_.manifest.entries.brenvo_plugin = "../elsewhere";
  auto result = install_profile(runtime_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "unsafe runtime path: ../elsewhere");
}

TEST_F(LinksTest, ReplaceDirectoryLinkRefusesAPlainEntryAndCleansUp) {
  fs::path link = root() / "links" / "entry";
  // A plain file stands where the link should go; replace_directory_link refuses, keeps the file's
  // text and leaves nothing else in the directory.
  write(link, "plain file");
  auto result = replace_directory_link(module_dir(runtime_, "zelkmarket"), link);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), fmt::format("refusing to replace a non-link directory entry: {}", link.string()));
  EXPECT_EQ(read(link), "plain file");
  EXPECT_TRUE(leftovers(link.parent_path()).empty());
}

TEST_F(LinksTest, AReplacedLinkIsNeverMissing) {
  fs::path link = link_path("zelkmarket");
  fs::create_directories(link.parent_path());
  RuntimeInfo other = make_runtime("rt-2");
  // The link exists before the watcher starts, so any lstat failure afterwards means a replacement
  // left the path briefly absent.
  ASSERT_TRUE(replace_directory_link(module_dir(runtime_, "zelkmarket"), link));
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    while (!done.load()) {
      struct stat st {};
      // lstat, not stat, so the link itself is checked and its target need not exist.
      if (::lstat(link.c_str(), &st) != 0) missing.fetch_add(1);
    }
  });
  // Even i picks rt-2 and odd i picks the installed runtime; the last pass, i = 299, is odd, so
  // the final target is runtime_'s zelkmarket.
  for (int i = 0; i < 300; ++i) {
    const RuntimeInfo& next = i % 2 == 0 ? other : runtime_;
    auto result = replace_directory_link(module_dir(next, "zelkmarket"), link);
    ASSERT_TRUE(result) << result.error().text();
  }
  done.store(true);
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(target_of(link), module_dir(runtime_, "zelkmarket"));
  EXPECT_TRUE(leftovers(link.parent_path()).empty());
}

TEST_F(LinksTest, ReplaceDirectoryLinkMakesARelativeTargetAbsolute) {
  fs::path link = root() / "links" / "entry";
  fs::create_directories(link.parent_path());
  // The relative target is made absolute against the process's working directory, not against the
  // link's directory.
  ASSERT_TRUE(replace_directory_link("relative/target", link));
  EXPECT_EQ(target_of(link), fs::current_path() / "relative/target");
}

TEST_F(LinksTest, InspectLinkResolvesARelativeTargetAgainstTheLinksDirectory) {
  fs::create_directories(root() / "d");
  // The relative target is reported joined to the link's directory as written, root/d/../t,
  // without normalising; a missing path reads as Absent and a real directory as NotLink.
  fs::create_directory_symlink("../t", root() / "d" / "l");
  auto state = inspect_link(root() / "d" / "l");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, LinkState::Kind::Link);
  EXPECT_EQ(state->target, root() / "d" / "../t");
  auto absent = inspect_link(root() / "d" / "none");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->kind, LinkState::Kind::Absent);
  auto plain = inspect_link(root() / "d");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, LinkState::Kind::NotLink);
}

TEST_F(LinksTest, LegacyEntriesAreRemovedWithoutFollowingLinks) {
  // Each legacy entry below is removed as an entry: what its links lead to survives, and the
  // unrelated package in the scope is kept.
  fs::path scope = legacy_scope();
  // A copied directory, holding a link to something the user owns.
  fs::path owned = outside_directory("owned");
  write(scope / "zelk-local-model" / "lib" / "index.js", "x");
  // A link nested inside a copied directory; removing the copy must unlink it without descending
  // into owned.
  fs::create_directory_symlink(owned, scope / "zelk-local-model" / "lib" / "linked");
  // A link to another directory the user owns.
  fs::path ignored = outside_directory("ignored");
  fs::create_directory_symlink(ignored, scope / ".ignored_zelk-local-model");
  // A managed copy of the plugin.
  write(scope / "brenvo" / ".brenvo-runtime", "");
  write(scope / "brenvo" / "package.json", "{}");
  write(scope / "other" / "package.json", "{}");

  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(scope / "zelk-local-model")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scope / ".ignored_zelk-local-model")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(scope / "brenvo")));
  EXPECT_TRUE(fs::exists(scope / "other" / "package.json"));
  EXPECT_EQ(read(owned / "keep.txt"), "keep");
  EXPECT_EQ(read(ignored / "keep.txt"), "keep");
}

TEST_F(LinksTest, AManagedPluginLinkIsUnlinkedAndItsTargetKept) {
  fs::path copy = outside_directory("copy");
  write(copy / ".brenvo-runtime", "");
  fs::create_directories(legacy_scope());
  // Here the marked copy sits behind a link: the link is removed, but the directory it points to
  // keeps both its files.
  fs::create_directory_symlink(copy, legacy_scope() / "brenvo");
  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(legacy_scope() / "brenvo")));
  EXPECT_EQ(read(copy / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(copy / ".brenvo-runtime"));
}

TEST_F(LinksTest, AnUnmanagedPluginCopyIsRefused) {
  // A plugin directory without the marker is refused, with its path in the message, and left
  // untouched.
  write(legacy_scope() / "brenvo" / "package.json", "{\"name\":\"mine\"}");
  auto result = install_profile(runtime_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), fmt::format("refusing to replace unmanaged Brenvo profile plugin: {}",
                                               (legacy_scope() / "brenvo").string()));
  EXPECT_EQ(read(legacy_scope() / "brenvo" / "package.json"), "{\"name\":\"mine\"}");
}

// A "node_modules" or "@brenvo" that is itself a link leads out of the profile: nothing behind it
// is deleted, and the link itself stays.
class LinkedScopeTest : public LinksTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkedScopeTest, IsNeverDescendedInto) {
  // true puts the link at node_modules, so the scope content lies one level deeper under @brenvo;
  // false puts the link at the legacy scope itself.
  const bool link_node_modules = GetParam();
  fs::path outside = root() / "outside" / "scope";
  fs::path scope_content = link_node_modules ? outside / "@brenvo" : outside;
  write(scope_content / "zelk-local-model" / "keep.txt", "keep");
  write(scope_content / ".ignored_zelk-local-model" / "keep.txt", "keep");
  write(scope_content / "brenvo" / ".brenvo-runtime", "");
  fs::path linked = link_node_modules ? profile() / "node_modules" : legacy_scope();
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(outside, linked);
  // Everything under outside, including entries that would be removed if they sat in the profile,
  // must be unchanged after the run.
  auto before = snapshot(root() / "outside");

  auto result = install_profile(runtime_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(snapshot(root() / "outside"), before);
  // The linked directory itself must still be a link leading to outside.
  EXPECT_EQ(target_of(linked), outside);
}

INSTANTIATE_TEST_SUITE_P(Levels, LinkedScopeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NodeModules" : "Scope"; });

TEST_F(LinksTest, RemoveProfileEntryRemovesATreeButNotWhatItsLinksLeadTo) {
  fs::path owned = outside_directory("owned");
  fs::path tree = root() / "tree";
  write(tree / "a" / "b" / "c.txt", "c");
  // One directory link and one file link sit inside the tree; both go with the tree, while the
  // keep.txt they lead to survives.
  fs::create_directory_symlink(owned, tree / "a" / "link");
  fs::create_symlink(owned / "keep.txt", tree / "file-link");
  ASSERT_TRUE(remove_profile_entry(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read(owned / "keep.txt"), "keep");
  // A second call on the path, now absent, still succeeds.
  ASSERT_TRUE(remove_profile_entry(tree));  // absent: nothing to do
}

TEST_F(LinksTest, IsWithinComparesWholeComponents) {
  fs::create_directories(root() / "runtime" / "a");
  fs::create_directories(root() / "runtime-old" / "a");
  EXPECT_TRUE(is_within(root() / "runtime" / "a", root() / "runtime"));
  // A path below the base that does not exist still counts as within it.
  EXPECT_TRUE(is_within(root() / "runtime" / "gone" / "x", root() / "runtime"));
  // runtime-old shares the string prefix runtime but is not inside it, since whole components are
  // compared.
  EXPECT_FALSE(is_within(root() / "runtime-old" / "a", root() / "runtime"));
  EXPECT_FALSE(is_within(root(), root() / "runtime"));
  // A "." component and a trailing separator do not make two paths different directories.
  EXPECT_TRUE(is_same_directory(root() / "runtime" / "." / "a", root() / "runtime" / "a" / ""));
  EXPECT_FALSE(is_same_directory(root() / "runtime" / "a", root() / "runtime-old" / "a"));
}

}  // namespace
}  // namespace brenvo
