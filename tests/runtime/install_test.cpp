/*
 * Drives ensure_runtime_installed from start to end against archives built by the test_archive
 * helpers: a first install, reuse, a new install after damage, replacement of another build, and
 * refusal of bad archives, invalid payloads and bad outer manifests. Each case checks the error
 * text, the installing events, what is left under runtime/ and what runtime_state records. Two
 * further fixtures call remove_obsolete_runtimes and validate_runtime_payload directly on a
 * sandbox directory, with no app and no archive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/install_fixture.hpp"
#include "runtime/test_archive.hpp"
#include "support/atomic_file.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::dir_entry;
using testing::file_entry;
using testing::make_runtime;
using testing::TestRuntime;

// Most cases use this id, which is also the name of the runtime's directory under runtime_dir().
const std::string kId = "linux-x64-lite-0123456789abcdef0123";

class RuntimeInstall : public testing::InstallFixture {
 protected:
  // One installation of `runtime` through the fixture's recording app, with no step probe.
  Result<RuntimeInfo> start(const TestRuntime& runtime) { return ensure_runtime_installed(app(), runtime.view()); }
};

TEST_F(RuntimeInstall, FirstStartUnpacksMarksAndRecordsTheRuntime) {
  TestRuntime runtime = make_runtime(kId);
  auto info = start(runtime);
  ASSERT_TRUE(info) << info.error().text();

  const fs::path target = runtime_dir() / kId;
  EXPECT_EQ(info->root, target);
  EXPECT_EQ(info->manifest, testing::lite_manifest(kId));
  EXPECT_EQ(runtime_listing(), std::vector<std::string>{kId});
  // The marker is exact text: two-space indentation, no trailing newline, the runtime id and the
  // SHA-256 of the whole archive.
  EXPECT_EQ(read(target / ".installed.json"),
            "{\n  \"runtimeId\": \"" + kId + "\",\n  \"archiveSha256\": \"" + testing::sha256_hex(runtime.archive) + "\"\n}");
  // A first install sends exactly one status event, and that event is the installing payload.
  EXPECT_EQ(recording.backend.payloads("zelk-status"), std::vector<std::string>{testing::kInstallingPayload});
  auto recorded = current_runtime(*runtime_state);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->root, target);
  EXPECT_EQ(recorded->manifest, info->manifest);

  // The content as packed: executable bits, modification times, a GNU long name, empty tools/.
  EXPECT_NE(mode_of(target / "bin" / "node") & 0100, 0u);
  EXPECT_EQ(mode_of(target / "manifest.json") & 0111, 0u);
  // Both sides are converted to file_time_type, so the archive's seconds and the file's time are
  // compared on the same clock.
  EXPECT_EQ(fs::last_write_time(target / "bin" / "node").time_since_epoch(),
            (fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(testing::kArchiveTime))))
                .time_since_epoch());
  EXPECT_TRUE(fs::is_regular_file(
      target / "lib/node_modules/pnpm/dist/node_modules/some-package-with-a-long-name/dist/nested/directory/file-name.js"));
  EXPECT_TRUE(fs::is_empty(target / "tools"));
  // The lock file stays behind after the install, but nothing is ever written into it.
  EXPECT_EQ(fs::file_size(data_dir() / "runtime.install.lock"), 0u);
}

TEST_F(RuntimeInstall, SecondStartReusesWithoutReadingTheArchiveAndClearsEverythingElse) {
  TestRuntime runtime = make_runtime(kId);
  ASSERT_TRUE(start(runtime));
  const fs::path target = runtime_dir() / kId;
  // Clutter that reuse must clear: a stray file, an older build's runtime, a crashed extraction
  // directory and a link to a directory outside. The sentinel inside the kept runtime must
  // survive.
  write(target / "sentinel", "still here");
  write(runtime_dir() / "stray.txt", "x");
  write(runtime_dir() / "linux-x64-lite-older" / "bin" / "node", "old");
  write(runtime_dir() / (".partial-" + kId + "-999999") / "bin" / "node", "crashed");
  write(root() / "outside" / "keep.txt", "not ours");
  fs::create_directory_symlink(root() / "outside", runtime_dir() / "link-to-outside");
  *runtime_state->info.lock() = std::nullopt;

  // Bytes of the right size that are no archive at all: reuse must not look at them.
  TestRuntime unreadable = runtime;
  // runtime.outer is not changed, so the marker still matches the outer manifest, although these
  // bytes would neither hash to it nor decode.
  std::fill(unreadable.archive.begin(), unreadable.archive.end(), std::byte{0xff});
  auto info = start(unreadable);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->root, target);
  EXPECT_EQ(status_events(), 1u);  // only the first start's "installing"
  EXPECT_EQ(read(target / "sentinel"), "still here");
  // Everything but the kept runtime is gone, the link among them, while the directory the link
  // pointed to keeps its file.
  EXPECT_EQ(runtime_listing(), std::vector<std::string>{kId});
  EXPECT_EQ(read(root() / "outside" / "keep.txt"), "not ours");
  ASSERT_TRUE(current_runtime(*runtime_state));
  EXPECT_EQ(current_runtime(*runtime_state)->root, target);
}

TEST_F(RuntimeInstall, InstallsAnewWhenTheMarkerOrTheInstalledFilesDoNotMatch) {
  TestRuntime runtime = make_runtime(kId);
  const fs::path target = runtime_dir() / kId;
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  // Each damage hits the runtime that the previous case just installed again, so no case sees
  // another case's damage.
  const Case cases[] = {
      {"marker of another archive",
       [&] { write(target / ".installed.json", R"({"runtimeId": ")" + kId + R"(", "archiveSha256": "00"})"); }},
      {"marker of another runtime id",
       [&] {
         write(target / ".installed.json",
               R"({"runtimeId": "other", "archiveSha256": ")" + testing::sha256_hex(runtime.archive) + "\"}");
       }},
      {"marker missing", [&] { fs::remove(target / ".installed.json"); }},
      {"marker is a directory",
       [&] {
         fs::remove(target / ".installed.json");
         fs::create_directory(target / ".installed.json");
       }},
      {"marker is no JSON", [&] { write(target / ".installed.json", "{"); }},
      {"manifest missing", [&] { fs::remove(target / "manifest.json"); }},
      {"manifest malformed", [&] { write(target / "manifest.json", "{\"schemaVersion\": 2}"); }},
      {"manifest of another runtime id",
       [&] { write(target / "manifest.json", testing::manifest_text(testing::lite_manifest("other"))); }},
      {"node deleted", [&] { fs::remove(target / "bin" / "node"); }},
      {"plugin client deleted", [&] { fs::remove(target / "lib/node_modules/@brenvo/brenvo/lib/client.js"); }},
      {"llama appeared in a lite runtime", [&] { fs::create_directories(target / "tools" / "llama"); }},
  };
  // The first install, which the cases below damage one by one.
  ASSERT_TRUE(start(runtime));
  for (const Case& c : cases) {
    std::size_t installs_before = installing_events();
    c.damage();
    // The sentinel is not in the archive, so if it is missing afterwards the directory was
    // replaced rather than patched.
    write(target / "sentinel", "from before");
    auto info = start(runtime);
    ASSERT_TRUE(info) << c.name << ": " << info.error().text();
    // A reuse sends no event, so exactly one more installing event shows a fresh extraction.
    EXPECT_EQ(installing_events(), installs_before + 1) << c.name;
    EXPECT_FALSE(fs::exists(target / "sentinel")) << c.name;
    EXPECT_TRUE(installed_marker_matches(target, *parse_outer_manifest(runtime.outer))) << c.name;
    EXPECT_EQ(runtime_listing(), std::vector<std::string>{kId}) << c.name;
  }
}

TEST_F(RuntimeInstall, AnotherBuildsRuntimeIsReplaced) {
  ASSERT_TRUE(start(make_runtime("linux-x64-lite-aaaaaaaaaaaaaaaaaaaa")));
  auto info = start(make_runtime(kId));
  ASSERT_TRUE(info) << info.error().text();
  // Each start announces an install, and only the second build's directory is left.
  EXPECT_EQ(installing_events(), 2u);
  EXPECT_EQ(runtime_listing(), std::vector<std::string>{kId});
}

// Archives that fail while they are unpacked: the extraction directory goes with them.
TEST_F(RuntimeInstall, BadArchivesFailAndLeaveNoExtractionDirectory) {
  const std::string manifest = testing::manifest_text(testing::lite_manifest(kId));
  // Places the extra entries after the first three entries of the standard runtime. The unpack
  // therefore meets them part-way through and must remove what it has already written.
  auto with = [&](std::vector<ArchiveEntry> extra) {
    auto entries = testing::runtime_entries(manifest);
    entries.insert(entries.begin() + 3, extra.begin(), extra.end());
    return make_runtime(kId, entries);
  };
  // Rewrites the outer manifest for the changed bytes, so its size and hash agree and the damage
  // only shows while the stream is read.
  auto damaged = [&](std::function<void(std::vector<std::byte>&)> change) {
    TestRuntime runtime = make_runtime(kId);
    change(runtime.archive);
    runtime.outer = testing::outer_manifest_text(kId, runtime.archive);
    return runtime;
  };
  // A path inside the sandbox, so an entry that escaped there would show in the checks at the end
  // without touching anything outside.
  const std::string absolute = (root() / "absolute-target").string();
  struct Case {
    std::string name;
    TestRuntime runtime;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  const Case cases[] = {
      {"parent component", with({file_entry("./../escaped", "x")}), "unsafe path in runtime archive: ./../escaped"},
      {"nested parent component", with({file_entry("./lib/../../escaped", "x")}),
       "unsafe path in runtime archive: ./lib/../../escaped"},
      {"bare parent", with({dir_entry("../")}), "unsafe path in runtime archive: ../"},
      {"absolute name", with({file_entry(absolute, "x")}), "unsafe path in runtime archive: " + absolute},
      {"symbolic link", with({{"./bin/link", ArchiveEntry::Kind::Symlink, "/etc", 0777}}),
       "unpack runtime entry ./bin/link: unsupported entry type"},
      {"hard link", with({{"./bin/node-again", ArchiveEntry::Kind::Hardlink, "./bin/node", 0755}}),
       "unpack runtime entry ./bin/node-again: unsupported entry type"},
      {"device", with({{"./bin/null", ArchiveEntry::Kind::CharDevice, "", 0666}}),
       "unpack runtime entry ./bin/null: unsupported entry type"},
      {"damaged gzip stream",
       damaged([](std::vector<std::byte>& bytes) {
         // Flips 64 bytes a third of the way in. Which error comes out depends on what the flipped
         // bytes hit, so only the common families are checked.
         for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i) bytes[i] ^= std::byte{0x5a};
       }),
       "*"},
      {"damage deep in the stream",
       [&] {
         // Incompressible content, so that the damage lies past the reader's first look.
         std::string noise(1 << 21, '\0');
         std::uint32_t x = 12345;
         for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
         TestRuntime runtime = with({file_entry("./bin/noise", noise)});
         // Three quarters of the way into the archive lies inside the noise entry's compressed
         // data, so the failure is the stream's check value at the end, reported while an entry is
         // read.
         for (std::size_t i = runtime.archive.size() * 3 / 4; i < runtime.archive.size() * 3 / 4 + 64; ++i) {
           runtime.archive[i] ^= std::byte{0x5a};
         }
         // The outer manifest is rebuilt again so that it accepts the damaged bytes.
         runtime.outer = testing::outer_manifest_text(kId, runtime.archive);
         return runtime;
       }(),
       "read runtime archive entry: gzip stream: incorrect data check"},
      {"truncated gzip stream", damaged([](std::vector<std::byte>& bytes) { bytes.resize(bytes.size() / 2); }), "*"},
      {"no gzip at all",
       damaged([](std::vector<std::byte>& bytes) { std::fill(bytes.begin(), bytes.end(), std::byte{'x'}); }),
       "read runtime archive: *"},
  };
  for (const Case& c : cases) {
    std::size_t installs_before = installing_events();
    auto info = start(c.runtime);
    ASSERT_FALSE(info) << c.name;
    // Every unpack or stream failure is a plain message error, never a file or JSON error.
    EXPECT_TRUE(info.error().is<DesktopError::Message>()) << c.name;
    const std::string text = info.error().text();
    // A trailing '*' turns the expected text into a prefix, and a bare "*" then still requires one
    // of the two failure families below.
    if (c.error.ends_with('*')) {
      const std::string prefix = c.error.substr(0, c.error.size() - 1);
      EXPECT_TRUE(text.starts_with(prefix)) << c.name << ": " << text;
      EXPECT_TRUE(text.starts_with("read runtime archive") || text.starts_with("unpack runtime entry")) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.name;
    }
    // The installing event goes out before the archive fails, so each failed attempt still counts
    // one.
    EXPECT_EQ(installing_events(), installs_before + 1) << c.name;
    // Nothing at all is left under runtime/: neither the extraction directory nor a runtime.
    EXPECT_EQ(runtime_listing(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(current_runtime(*runtime_state)) << c.name;
  }
  // The places an escaping name could land: the absolute target, the data directory and the
  // directory above it.
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_FALSE(fs::exists(data_dir() / "escaped"));
  EXPECT_FALSE(fs::exists(runtime_dir().parent_path().parent_path() / "escaped"));
}

// Archives that unpack but do not hold a valid runtime: the extraction directory goes at once,
// and the next start-up installs anew.
TEST_F(RuntimeInstall, InvalidRuntimesFailAndLeaveNoExtractionDirectory) {
  // Drops the entry with exactly this path and keeps every other one, the payload manifest
  // included.
  auto entries_without = [&](const std::string& path, std::string manifest) {
    auto entries = testing::runtime_entries(manifest);
    std::erase_if(entries, [&](const ArchiveEntry& e) { return e.path == path; });
    return entries;
  };
  const std::string manifest = testing::manifest_text(testing::lite_manifest(kId));
  auto plus = [&](ArchiveEntry extra) {
    auto entries = testing::runtime_entries(manifest);
    entries.push_back(std::move(extra));
    return entries;
  };
  // A valid full-edition manifest that is packed into an archive whose outer manifest says lite.
  RuntimeManifest full = testing::lite_manifest(kId);
  full.runtime_edition = RuntimeEdition::Full;
  full.local_inference = LocalInferenceRuntime{"b1", "tools/llama/llama-server"};
  struct Case {
    std::string name;
    std::vector<ArchiveEntry> entries;
    std::string error;
  };
  const Case cases[] = {
      {"payload of another runtime id", testing::runtime_entries(testing::manifest_text(testing::lite_manifest("other"))),
       "runtime payload manifest does not match archive manifest"},
      {"llama-server in a lite runtime", plus(file_entry("./tools/llama/llama-server", "x", 0755)),
       "lite runtime unexpectedly contains llama.cpp"},
      {"node missing", entries_without("./bin/node", manifest), "runtime entry is missing: bin/node"},
      {"lite with a llama directory", plus(dir_entry("./tools/llama/")), "lite runtime unexpectedly contains llama.cpp"},
      {"lite with a llama file", plus(file_entry("./tools/llama", "")), "lite runtime unexpectedly contains llama.cpp"},
      {"plugin without its client", entries_without("./lib/node_modules/@brenvo/brenvo/lib/client.js", manifest),
       "runtime plugin is missing: lib/node_modules/@brenvo/brenvo"},
      {"no payload manifest", testing::runtime_entries(""), ""},
      {"full payload in a lite archive", testing::runtime_entries(testing::manifest_text(full)),
       "runtime payload manifest does not match archive manifest"},
  };
  for (const Case& c : cases) {
    auto info = start(make_runtime(kId, c.entries));
    ASSERT_FALSE(info) << c.name;
    // An empty expected text marks the archive that has no payload manifest: reading it fails as a
    // file error before anything is compared.
    if (c.error.empty()) {
      EXPECT_TRUE(info.error().is<DesktopError::File>()) << c.name;
      EXPECT_TRUE(info.error().text().starts_with("read JSON (")) << info.error().text();
    } else {
      EXPECT_EQ(info.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(runtime_listing(), std::vector<std::string>{}) << c.name;
  }
  // A good archive still installs after all those failures, so none of them left anything that
  // blocks the next start.
  ASSERT_TRUE(start(make_runtime(kId)));
  EXPECT_EQ(runtime_listing(), std::vector<std::string>{kId});
}

TEST_F(RuntimeInstall, RefusesTheOuterManifestBeforeTouchingAnything) {
  TestRuntime runtime = make_runtime(kId);
  // If this directory survives every case, a refused outer manifest has changed nothing under
  // runtime/.
  write(runtime_dir() / "sentinel" / "file", "x");
  auto with_outer = [&](std::string outer) {
    TestRuntime changed = runtime;
    changed.outer = std::move(outer);
    return changed;
  };
  const std::string sha = testing::sha256_hex(runtime.archive);
  // Outer manifest text with the real hash, where only the schema, the id and the size vary; the
  // doubled braces are fmt's escapes for literal braces.
  auto outer = [&](std::string schema, std::string id, unsigned long long size) {
    return fmt::format(R"({{"schemaVersion": {}, "runtimeId": "{}", "target": "linux-x64", "runtimeEdition": "lite", )"
                       R"("archiveSha256": "{}", "archiveSize": {}}})",
                       schema, id, sha, size);
  };
  struct Case {
    std::string name;
    TestRuntime runtime;
    std::string error;
  };
  const Case cases[] = {
      {"schema 3", with_outer(outer("3", kId, runtime.archive.size())), "unsupported runtime archive schema 3"},
      {"size off by one", with_outer(outer("2", kId, runtime.archive.size() + 1)),
       "embedded runtime archive size does not match manifest"},
      {"id that climbs out", with_outer(outer("2", "../..", runtime.archive.size())), "unsafe runtime id: ../.."},
      {"id that is the runtime directory itself", with_outer(outer("2", ".", runtime.archive.size())), "unsafe runtime id: ."},
      {"id with a separator", with_outer(outer("2", "a/b", runtime.archive.size())), "unsafe runtime id: a/b"},
      {"empty id", with_outer(outer("2", "", runtime.archive.size())), "unsafe runtime id: "},
  };
  for (const Case& c : cases) {
    auto info = start(c.runtime);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().text(), c.error) << c.name;
    // Neither the listing nor the lock file changes, so every one of these checks comes before the
    // lock is taken.
    EXPECT_EQ(runtime_listing(), std::vector<std::string>{"sentinel"}) << c.name;
    EXPECT_FALSE(fs::exists(data_dir() / "runtime.install.lock")) << c.name;
  }
  // Text that is not JSON fails as a JSON error rather than as a message.
  auto not_json = start(with_outer("{"));
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().is<DesktopError::Json>());
  // No refusal sent a status event, so installing is only announced after the outer manifest has
  // passed.
  EXPECT_EQ(status_events(), 0u);
}

TEST_F(RuntimeInstall, NoSetuidBitOrOwnerComesBack) {
  const std::string manifest = testing::manifest_text(testing::lite_manifest(kId));
  auto entries = testing::runtime_entries(manifest);
  // The archive asks for setuid and setgid on node and for the sticky bit on bin/.
  for (auto& e : entries) {
    if (e.path == "./bin/node") e.mode = 06755;
    if (e.path == "./bin/") e.mode = 01777;
  }
  ASSERT_TRUE(start(make_runtime(kId, entries)));
  const fs::path target = runtime_dir() / kId;
  // The special bits are dropped while the owner's execute bit is kept.
  EXPECT_EQ(mode_of(target / "bin" / "node") & 07000, 0u);
  EXPECT_NE(mode_of(target / "bin" / "node") & 0100, 0u);
  EXPECT_EQ(mode_of(target / "bin") & 07000, 0u);
  struct stat st {};
  ASSERT_EQ(::stat((target / "bin" / "node").c_str(), &st), 0);
  // The file belongs to the user who runs the test, whatever owner the archive holds.
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(RuntimeInstall, InstallsThroughADataPathWithParentComponentsAndLinks) {
  fs::create_directories(root() / "real" / "share");
  fs::create_directory_symlink(root() / "real", root() / "linked");
  // The data path passes through a link and holds a `..` after a directory that does not exist;
  // the runtime must still land under root()/real/share.
  set_env("XDG_DATA_HOME", (root() / "linked" / "elsewhere" / ".." / "share").string());
  auto info = start(make_runtime(kId));
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(fs::is_regular_file(root() / "real" / "share" / kAppIdentifier / "runtime" / kId / "bin" / "node"));
}

TEST_F(RuntimeInstall, ADataDirectoryThatCannotBeCreatedIsAFileError) {
  // A regular file stands where the XDG directory should be, so the data directory cannot be
  // created under it.
  write(root() / "xdg", "a file where the directory should be");
  auto info = start(make_runtime(kId));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is<DesktopError::File>());
  EXPECT_TRUE(info.error().text().starts_with("create app local data directory (" + data_dir().string() + "): "))
      << info.error().text();
}

// Sandbox alone, with no app or environment, because remove_obsolete_runtimes takes the runtime
// directory as a plain path.
class ObsoleteRuntimes : public testing::Sandbox {};

TEST_F(ObsoleteRuntimes, RemovesEverythingButTheKeptPathWithoutFollowingLinks) {
  const fs::path parent = root() / "runtime";
  write(parent / "keep" / "file", "kept");
  write(parent / "old" / "deep" / "file", "x");
  write(parent / "file", "x");
  write(root() / "outside" / "file", "outside");
  // A link to a directory outside and a dangling link: both names go, and the files behind the
  // first one stay.
  fs::create_directory_symlink(root() / "outside", parent / "dir-link");
  fs::create_symlink(root() / "nowhere", parent / "dangling");
  ASSERT_TRUE(remove_obsolete_runtimes(parent, parent / "keep"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(parent)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"keep"});
  EXPECT_EQ(read(root() / "outside" / "file"), "outside");

  // With no path to keep, the directory is emptied but is not removed itself.
  ASSERT_TRUE(remove_obsolete_runtimes(parent, std::nullopt));
  EXPECT_TRUE(fs::is_empty(parent));

  // A parent that does not exist is an error carrying the OS text, not a quiet success.
  auto missing = remove_obsolete_runtimes(root() / "absent", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "read runtime directory (" + (root() / "absent").string() + "): No such file or directory (os error 2)");
}

class PayloadValidation : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The smallest payload the check accepts: node, the two other named files and a plugin
    // directory holding package.json and both lib files.
    for (const char* file : {"bin/node", "z.js", "p.cjs", "plugin/package.json", "plugin/lib/index.js", "plugin/lib/client.js"}) {
      write(root() / file, "x");
    }
    manifest = testing::lite_manifest("id");
    manifest.entries = {"bin/node", "z.js", "p.cjs", "plugin"};
    // Agrees with the payload on schema, id, target and edition; the hash and size do not have to
    // fit any archive for the check to pass.
    outer = OuterManifest{2, "id", "linux-x64", RuntimeEdition::Lite, "sha", 1};
  }
  std::string check() {
    auto valid = validate_runtime_payload(manifest, outer, root());
    return valid ? std::string("ok") : valid.error().text();
  }
  RuntimeManifest manifest;
  OuterManifest outer;
};

TEST_F(PayloadValidation, ChecksIdentityEntriesEditionAndPluginInOrder) {
  EXPECT_EQ(check(), "ok");
  // A leading "./" names the same file.
  manifest.entries.node = "./bin/node";
  EXPECT_EQ(check(), "ok");
  manifest.entries.node = "";
  // An empty entry is reported as missing, with nothing after the colon.
  EXPECT_EQ(check(), "runtime entry is missing: ");
  manifest.entries.node = "../bin/node";
  EXPECT_EQ(check(), "unsafe runtime path: ../bin/node");
  // A directory where a file is expected counts as missing.
  manifest.entries.node = "bin";
  EXPECT_EQ(check(), "runtime entry is missing: bin");
  manifest.entries.node = "bin/node";
  // A file inside the plugin directory is not accepted as the plugin, even though it exists.
  manifest.entries.brenvo_plugin = "plugin/lib/index.js";
  EXPECT_EQ(check(), "runtime plugin is missing: plugin/lib/index.js");
  // An empty plugin path names the payload root, which fails here because the root has no plugin
  // files yet.
  manifest.entries.brenvo_plugin = "";
  EXPECT_EQ(check(), "runtime plugin is missing: ");
  for (const char* file : {"package.json", "lib/index.js", "lib/client.js"}) write(root() / file, "x");
  EXPECT_EQ(check(), "ok");  // the root itself as the plugin directory

  // Once the entries pass, a wrong target or payload schema version gives the same general
  // mismatch message.
  outer.target = "win32-x64";
  EXPECT_EQ(check(), "runtime payload manifest does not match archive manifest");
  outer.target = "linux-x64";
  manifest.schema_version = 3;
  EXPECT_EQ(check(), "runtime payload manifest does not match archive manifest");
  manifest.schema_version = 2;
  manifest.runtime_edition = RuntimeEdition::Full;  // full without localInference
  outer.runtime_edition = RuntimeEdition::Full;
  // A full edition without localInference gets the mismatch message, not the descriptor message of
  // the next test.
  EXPECT_EQ(check(), "runtime payload manifest does not match archive manifest");
}

TEST_F(PayloadValidation, FullEditionNeedsItsLocalInferenceEntry) {
  manifest.runtime_edition = RuntimeEdition::Full;
  outer.runtime_edition = RuntimeEdition::Full;
  // The empty version is reported before the entry path is looked at.
  manifest.local_inference = LocalInferenceRuntime{"", "../outside"};
  EXPECT_EQ(check(), "runtime local inference descriptor is invalid");
  manifest.local_inference->version = "b1";
  // The path is checked for safety before anything is checked for existence.
  EXPECT_EQ(check(), "unsafe runtime path: ../outside");
  manifest.local_inference->entry = "tools/llama/llama-server";
  EXPECT_EQ(check(), "runtime entry is missing: tools/llama/llama-server");
  // With llama-server in place, the full payload passes.
  write(root() / "tools/llama/llama-server", "x");
  EXPECT_EQ(check(), "ok");
}

}  // namespace
}  // namespace brenvo
