/*
 * Builds runtime archives and their manifests in memory for installer tests. make_tar_gz writes
 * the entries through libarchive into a byte vector by way of append_output. It fixes each entry's
 * mtime and owner ids and drops the gzip timestamp, so the output does not depend on when or by
 * whom it is made. lite_manifest and manifest_text produce the payload manifest that
 * runtime_entries stores as ./manifest.json. outer_manifest_text then hashes and sizes the
 * finished archive, so make_runtime must build the archive before the outer manifest.
 */
#include "runtime/test_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "platform/runtime/manifest.hpp"
#include "support/json.hpp"

namespace brenvo::testing {
namespace {

// This is libarchive's write callback, and client is the vector passed to archive_write_open.
// Returning the full length tells libarchive that every byte was taken.
la_ssize_t append_output(archive*, void* client, const void* buffer, std::size_t length) {
  auto* out = static_cast<std::vector<std::byte>*>(client);
  auto* bytes = static_cast<const std::byte*>(buffer);
  out->insert(out->end(), bytes, bytes + length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::vector<std::byte> make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  std::vector<std::byte> out;
  // Because the unique_ptr frees the writer, it is released even when a later step throws.
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_set_format_gnutar(writer.get());
  archive_write_add_filter_gzip(writer.get());
  // This leaves the modification time out of the gzip header, which would otherwise change from
  // run to run.
  archive_write_set_options(writer.get(), "gzip:!timestamp");
  // Without this, libarchive pads the final block out to the full record size. Setting it to 1
  // keeps the output to the data written, so the archive's size is what outer_manifest_text
  // records.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  if (archive_write_open(writer.get(), &out, nullptr, append_output, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer.get()));
  }
  for (const ArchiveEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    archive_entry_set_mtime(entry.get(), kArchiveTime, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    // A hard link is written as a regular file header that names its target, with size left at
    // zero, so no data follows it. The character device gets fixed device numbers.
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Directory: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Kind::CharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdevmajor(entry.get(), 1);
        archive_entry_set_rdevminor(entry.get(), 3);
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(fmt::format("write {}: {}", e.path, archive_error_string(writer.get())));
    }
    // Data is written only for File entries. Hard links also carry AE_IFREG, but the kind check
    // leaves them out.
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty()) {
      archive_write_data(writer.get(), e.content.data(), e.content.size());
    }
  }
  // Closing writes the gzip trailer, so the bytes in out are complete only after this succeeds.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer.get()));
  return out;
}

// EVP_Digest hashes the span in one call and sets length to 32 for SHA-256. Each byte is printed
// as two lowercase hex digits, with leading zeros kept, so 0x0a becomes "0a" and the result is 64
// characters.
std::string sha256_hex(std::span<const std::byte> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The node and pnpm version strings agree with what the stub bin/node and pnpm.cjs files in
// runtime_entries print.
RuntimeManifest lite_manifest(std::string runtime_id) {
  RuntimeManifest m;
  m.schema_version = 2;
  m.runtime_id = std::move(runtime_id);
  m.target = "linux-x64";
  m.runtime_edition = RuntimeEdition::Lite;
  m.versions = {"20.0.0", "10.34.10", "0.1.1-rc.2", "0.1.0"};
  // Each entry path matches a path written by runtime_entries, after its "./" prefix; the
  // brenvoPlugin entry is the directory that holds package.json.
  m.entries = {"bin/node", "lib/node_modules/@orvane-ai/zelk/lib/bin.js", "lib/node_modules/pnpm/bin/pnpm.cjs",
               "lib/node_modules/@brenvo/brenvo"};
  return m;
}

// The trailing newline follows the pretty-printed JSON, matching the form of the outer manifest
// text.
std::string manifest_text(const RuntimeManifest& manifest) { return json::dump_pretty(to_json(manifest)) + "\n"; }

// The deep path is longer than the 100-byte name field of a plain ustar header, which is why
// make_tar_gz uses the GNU tar format.
std::vector<ArchiveEntry> runtime_entries(const std::string& manifest) {
  const std::string deep =
      "./lib/node_modules/pnpm/dist/node_modules/some-package-with-a-long-name/dist/nested/directory/file-name.js";
  std::vector<ArchiveEntry> entries = {
      dir_entry("./"),
      dir_entry("./bin/"),
      file_entry("./bin/node", "#!/bin/sh\necho v20.0.0\n", 0755),
      file_entry("./bin/zelk", "#!/bin/sh\n", 0755),
      dir_entry("./lib/"),
      dir_entry("./lib/node_modules/"),
      file_entry("./lib/node_modules/@brenvo/brenvo/package.json", "{\"version\":\"0.1.0\"}\n"),
      file_entry("./lib/node_modules/@brenvo/brenvo/lib/index.js", "module.exports = {};\n"),
      file_entry("./lib/node_modules/@brenvo/brenvo/lib/client.js", "module.exports = {};\n"),
      file_entry("./lib/node_modules/@orvane-ai/zelk/lib/bin.js", "console.log('zelk');\n", 0755),
      file_entry("./lib/node_modules/pnpm/bin/pnpm.cjs", "console.log('10.34.10');\n", 0755),
      file_entry(deep, "long name\n"),
      dir_entry("./tools/"),
  };
  // When present, the payload manifest is appended after every other entry.
  if (!manifest.empty()) entries.push_back(file_entry("./manifest.json", manifest));
  return entries;
}

// OrderedJson keeps insertion order, so the members come out in the same order as the test text in
// manifest_test. The archive name stays the lite name even when edition is "full".
std::string outer_manifest_text(std::string_view runtime_id, std::span<const std::byte> archive, std::string_view edition,
                                unsigned long long size_override) {
  json::OrderedJson j = json::OrderedJson::object();
  j["schemaVersion"] = 2;
  j["runtimeId"] = runtime_id;
  j["target"] = "linux-x64";
  j["runtimeEdition"] = edition;
  j["archive"] = "brenvo-runtime-linux-x64-lite.tar.gz";
  j["archiveSha256"] = sha256_hex(archive);
  // Zero means no override, so a recorded size of exactly zero cannot be forced; any other value
  // is written as given, which lets tests claim a wrong size.
  j["archiveSize"] = size_override != 0 ? size_override : static_cast<unsigned long long>(archive.size());
  return json::dump_pretty(j) + "\n";
}

TestRuntime make_runtime(const std::string& runtime_id, const std::vector<ArchiveEntry>& entries) {
  TestRuntime runtime;
  runtime.archive = make_tar_gz(entries);
  // The outer manifest is computed from the finished archive bytes, so it has to come second.
  runtime.outer = outer_manifest_text(runtime_id, runtime.archive);
  return runtime;
}

TestRuntime make_runtime(const std::string& runtime_id) {
  // The payload manifest carries the same id as the outer manifest, so the two agree unless a test
  // builds its own entries.
  return make_runtime(runtime_id, runtime_entries(manifest_text(lite_manifest(runtime_id))));
}

}  // namespace brenvo::testing
