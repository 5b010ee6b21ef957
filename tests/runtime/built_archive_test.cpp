// One archive this build embeds (the test program is built once per edition, each linking the
// archive of its edition): its outer manifest, its layout, and that it installs and runs.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <vector>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "os/process.hpp"
#include "platform/runtime/embedded_runtime.hpp"
#include "runtime/install_fixture.hpp"
#include "runtime/test_archive.hpp"
#include "support/json.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

#ifndef BRENVO_ARCHIVE_EDITION
#error "the build names the edition of the archive this program links"
#endif
constexpr std::string_view kEdition = BRENVO_ARCHIVE_EDITION;
constexpr bool kFull = kEdition == "full";
// Any edition other than "full" or "lite" fails to compile, so each later `kFull ? ... : ...`
// branch covers every edition this program can be built for.
static_assert(kFull || kEdition == "lite");

// The outer manifest must agree with the bytes actually linked into this program: its size and
// SHA-256 are checked against the embedded archive itself.
TEST(BuiltArchive, TheOuterManifestDescribesTheEmbeddedBytes) {
  const EmbeddedRuntime embedded = embedded_runtime();
  auto outer = parse_outer_manifest(embedded.outer_manifest);
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(outer->schema_version, 2u);
  EXPECT_EQ(outer->target, "linux-x64");
  EXPECT_EQ(outer->runtime_edition, kFull ? RuntimeEdition::Full : RuntimeEdition::Lite);
  EXPECT_EQ(outer->archive_size, embedded.archive.size());
  EXPECT_EQ(outer->archive_sha256, testing::sha256_hex(embedded.archive));
  // The id is the target, the edition and exactly 20 lowercase hex digits, e.g. "linux-x64-lite-"
  // followed by 20 of [0-9a-f]; uppercase or another length fails.
  EXPECT_TRUE(std::regex_match(outer->runtime_id, std::regex("linux-x64-" + std::string(kEdition) + "-[0-9a-f]{20}")))
      << outer->runtime_id;

  // Parsed again with member order kept, so the order in which the keys are written is checked as
  // well as their values.
  auto ordered = json::parse_strict_ordered(embedded.outer_manifest);
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "runtimeId", "target", "runtimeEdition", "archive",
                                            "archiveSha256", "archiveSize"}));
  EXPECT_EQ((*ordered)["archive"], "brenvo-runtime-linux-x64-" + std::string(kEdition) + ".tar.gz");
  EXPECT_TRUE(embedded.outer_manifest.ends_with("}\n"));
}

// Depth first, each directory's names in byte order (as `tar --sort=name` writes them).
bool depth_first_before(std::string a, std::string b) {
  if (a.ends_with('/')) a.pop_back();
  if (b.ends_with('/')) b.pop_back();
  // '/' gets key 0 and every other byte its unsigned value plus one, so a directory's children
  // sort before its siblings: "./a/x" precedes "./a-b" because '/' (0) ranks below '-' (46).
  auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return key(x) < key(y); });
}

TEST(BuiltArchive, IsASortedGnuTarOfFilesAndDirectoriesWithFixedOwnerAndTime) {
  const EmbeddedRuntime embedded = embedded_runtime();
  // At least ten bytes are needed before bytes 4 to 7 of the gzip header, its modification-time
  // field, are read; their OR is zero only when all four are zero.
  ASSERT_GT(embedded.archive.size(), 10u);
  // No build time in the gzip header.
  EXPECT_EQ(std::to_integer<int>(embedded.archive[4]) | std::to_integer<int>(embedded.archive[5]) |
                std::to_integer<int>(embedded.archive[6]) | std::to_integer<int>(embedded.archive[7]),
            0);

  // The deleter frees the reader on every return, including one taken by a failing ASSERT.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  ASSERT_EQ(archive_read_open_memory(reader.get(), embedded.archive.data(), embedded.archive.size()), ARCHIVE_OK);
  std::vector<std::string> names;
  bool long_name = false;
  unsigned server_perm = 0;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry);
    SCOPED_TRACE(name);
    EXPECT_EQ(archive_format(reader.get()), ARCHIVE_FORMAT_TAR_GNUTAR);
    EXPECT_TRUE(name.starts_with("./"));
    EXPECT_TRUE(archive_entry_filetype(entry) == AE_IFREG || archive_entry_filetype(entry) == AE_IFDIR);
    EXPECT_EQ(archive_entry_hardlink(entry), nullptr);
    EXPECT_EQ(archive_entry_uid(entry), 0);
    EXPECT_EQ(archive_entry_gid(entry), 0);
    EXPECT_EQ(archive_entry_mtime(entry), 315532800);
    // Mask 07022 requires setuid, setgid and sticky bits to be clear, and no write permission for
    // group or others.
    EXPECT_EQ(archive_entry_perm(entry) & 07022, 0u);
    // Each name is compared only with the one before it, which is enough to prove the whole list
    // is in order.
    if (!names.empty()) EXPECT_TRUE(depth_first_before(names.back(), name)) << names.back();
    // The tar name field holds 100 bytes, so a longer path forces a GNU long-name record; the test
    // needs at least one so that this path is exercised.
    long_name = long_name || name.size() > 100;
    // Left at 0 when the entry is absent, so the full edition's 0755 check fails in that case too.
    if (name == "./tools/llama/llama-server") server_perm = archive_entry_perm(entry);
    names.push_back(name);
  }
  ASSERT_FALSE(names.empty());
  // The archive's root directory is its first entry.
  EXPECT_EQ(names.front(), "./");
  EXPECT_TRUE(long_name) << "no GNU long-name record in the archive";
  for (const char* expected : {"./bin/node", "./bin/zelk", "./bin/pnpm", "./manifest.json", "./tools/",
                               "./lib/node_modules/@zelk-fish/hub/package.json", "./lib/node_modules/zelkmarket/package.json",
                               "./licenses/pnpm/LICENSE"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  std::vector<std::string> tools;
  std::copy_if(names.begin(), names.end(), std::back_inserter(tools),
               [](const std::string& n) { return n.starts_with("./tools/"); });
  if (kFull) {
    // The full edition carries llama-server, executable, with llama.cpp's licence.
    EXPECT_EQ(tools, (std::vector<std::string>{"./tools/", "./tools/llama/", "./tools/llama/llama-server"}));
    EXPECT_EQ(server_perm, 0755u);
    EXPECT_NE(std::find(names.begin(), names.end(), "./licenses/llama.cpp/LICENSE"), names.end());
  } else {
    // The lite edition carries an empty tools/ directory.
    EXPECT_EQ(tools, std::vector<std::string>{"./tools/"});
    // No name anywhere in the lite archive, licences included, may mention llama.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find("llama") != std::string::npos; }),
              0);
  }
}

class BuiltArchiveInstall : public testing::InstallFixture {};

TEST_F(BuiltArchiveInstall, InstallsAndItsProgramsRunFromTheInstalledTree) {
  auto info = ensure_runtime_installed(app(), embedded_runtime());
  ASSERT_TRUE(info) << info.error().text();
  // A fresh installation counts exactly one installing event; the second call below must not add
  // one.
  EXPECT_EQ(installing_events(), 1u);
  const RuntimeManifest& manifest = info->manifest;
  EXPECT_EQ(manifest.versions.pnpm, "10.34.10");
  EXPECT_EQ(manifest.entries, (RuntimeEntries{"bin/node", "lib/node_modules/@orvane-ai/zelk/lib/bin.js",
                                              "lib/node_modules/pnpm/bin/pnpm.cjs", "lib/node_modules/@brenvo/brenvo"}));
  // Yields an empty string when the package.json is unreadable, not valid JSON, or has no
  // "version", so a mismatch shows up as an inequality.
  auto package_version = [&](const std::string& package) {
    auto document = json::parse_strict(read(info->root / "lib/node_modules" / package / "package.json"));
    return document ? document->value("version", std::string()) : std::string();
  };
  EXPECT_EQ(manifest.versions.zelk, package_version("@orvane-ai/zelk"));
  EXPECT_EQ(manifest.versions.brenvo_plugin, package_version("@brenvo/brenvo"));
  EXPECT_EQ(manifest.versions.pnpm, package_version("pnpm"));

  // HOME points inside the sandbox so the programs run below do not read or write the real home
  // directory.
  set_env("HOME", root().string());
  auto node = run_captured({.argv = {(info->root / "bin" / "node").string(), "--version"}}, std::chrono::seconds(60));
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->status.success()) << node->err;
  // node prints "v", then the version, then a line feed; the manifest stores the version without
  // the "v".
  EXPECT_EQ(node->out, "v" + manifest.versions.node + "\n");
  // Through the sh wrapper, which finds the node beside it.
  auto pnpm = run_captured({.argv = {(info->root / "bin" / "pnpm").string(), "--version"}, .cwd = root()},
                           std::chrono::seconds(60));
  ASSERT_TRUE(pnpm);
  EXPECT_TRUE(pnpm->status.success()) << pnpm->err;
  EXPECT_EQ(pnpm->out, "10.34.10\n");

  if (kFull) {
    ASSERT_TRUE(manifest.local_inference);
    EXPECT_EQ(manifest.local_inference->entry, "tools/llama/llama-server");
    EXPECT_TRUE(std::regex_match(manifest.local_inference->version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
        << manifest.local_inference->version;
    // The executable bit survived the installation, and the server reports the manifest's version.
    const fs::path server = info->root / manifest.local_inference->entry;
    EXPECT_EQ(mode_of(server), 0755u);
    auto version = run_captured({.argv = {server.string(), "--version"}, .cwd = root()}, std::chrono::seconds(60));
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->status.success()) << version->status.describe() << version->err;
    // The version line may go to either stream, so both are joined; the space after the version
    // stops "1.2.3" from matching an actual "1.2.30".
    EXPECT_TRUE((version->out + version->err).starts_with("version: " + manifest.local_inference->version + " "))
        << version->out << version->err;
    // It needs nothing from the machine but the C and C++ runtimes and the dynamic loader.
    auto dynamic = run_captured({.argv = {"/usr/bin/readelf", "--dynamic", server.string()}}, std::chrono::seconds(60));
    ASSERT_TRUE(dynamic);
    ASSERT_TRUE(dynamic->status.success()) << dynamic->err;
    std::set<std::string> needed;
    // Captures the name inside the brackets of readelf lines such as "Shared library:
    // [libc.so.6]".
    const std::regex library(R"(Shared library: \[([^\]]+)\])");
    for (auto it = std::sregex_iterator(dynamic->out.begin(), dynamic->out.end(), library); it != std::sregex_iterator(); ++it) {
      needed.insert((*it)[1]);
    }
    // An empty set would let the loop below pass without checking anything.
    EXPECT_FALSE(needed.empty()) << dynamic->out;
    for (const std::string& name : needed) {
      EXPECT_TRUE(name == "libc.so.6" || name == "libm.so.6" || name == "libstdc++.so.6" || name == "libgcc_s.so.1" ||
                  name == "ld-linux-x86-64.so.2")
          << name;
    }
  } else {
    EXPECT_FALSE(manifest.local_inference);
    // symlink_status also counts a dangling link at tools/llama as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(info->root / "tools" / "llama")));
  }

  // Reuse must return the same root without installing again.
  auto again = ensure_runtime_installed(app(), embedded_runtime());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->root, info->root);
  EXPECT_EQ(installing_events(), 1u);
}

// How many of the pages that lie wholly inside `bytes` this process holds in memory, from
// /proc/self/pagemap (bit 63: the page is present).
std::size_t resident_pages(std::span<const std::byte> bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  // first rounds the start up to a page index and last rounds the end down; with 4096-byte pages,
  // begin 5000 and size 10000 give first 2 and last 3, so one whole page, index 2.
  const std::uintptr_t first = (begin + page - 1) / page;
  const std::uintptr_t last = (begin + bytes.size()) / page;
  int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(pagemap, 0) << "cannot open /proc/self/pagemap";
  // /proc/self/pagemap holds one 8-byte entry per virtual page, so the entries from index first
  // are read at byte offset first * 8; when no page lies wholly inside, nothing is read.
  std::vector<std::uint64_t> entries(last > first ? last - first : 0);
  const auto size = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
  EXPECT_EQ(::pread(pagemap, entries.data(), static_cast<std::size_t>(size), static_cast<off_t>(first * sizeof(std::uint64_t))),
            size);
  ::close(pagemap);
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](std::uint64_t entry) { return (entry >> 63) & 1; }));
}

std::size_t whole_pages(std::span<const std::byte> bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  // The same rounding as resident_pages, so the two counts can be compared directly.
  return (begin + bytes.size()) / page - (begin + page - 1) / page;
}

TEST_F(BuiltArchiveInstall, LeavesNoPageOfTheBuiltInArchiveInMemoryAfterAnInstallationOrAReuse) {
  const EmbeddedRuntime embedded = embedded_runtime();
  // Only an archive inside the program image is expected to give its pages back; a copy is covered
  // by the last test.
  ASSERT_TRUE(embedded.archive_in_program_image);
  // More than 1000 whole pages keeps the counts from passing by chance on a tiny archive.
  ASSERT_GT(whole_pages(embedded.archive), 1000u);
  // The extraction reads every page; afterwards none is held.
  ASSERT_TRUE(ensure_runtime_installed(app(), embedded));
  EXPECT_EQ(installing_events(), 1u);
  EXPECT_EQ(resident_pages(embedded.archive), 0u);
  // A reuse after something read the archive again gives the pages back too.
  EXPECT_EQ(testing::sha256_hex(embedded.archive), parse_outer_manifest(embedded.outer_manifest)->archive_sha256);
  EXPECT_EQ(resident_pages(embedded.archive), whole_pages(embedded.archive));
  ASSERT_TRUE(ensure_runtime_installed(app(), embedded));
  EXPECT_EQ(installing_events(), 1u);
  EXPECT_EQ(resident_pages(embedded.archive), 0u);
}

TEST_F(BuiltArchiveInstall, KeepsACopyOfTheArchiveThatIsNotPartOfTheProgramIntact) {
  // Memory the process allocated would be lost if it were given back: a copy is left alone.
  const EmbeddedRuntime embedded = embedded_runtime();
  std::vector<std::byte> copy(embedded.archive.begin(), embedded.archive.end());
  // The copy goes in as the archive bytes; afterwards every one of its pages must still be
  // resident and its bytes unchanged.
  ASSERT_TRUE(ensure_runtime_installed(app(), EmbeddedRuntime{embedded.outer_manifest, copy}));
  EXPECT_EQ(resident_pages(copy), whole_pages(copy));
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), embedded.archive.begin(), embedded.archive.end()));
}

}  // namespace
}  // namespace brenvo
