// Assembles the runtime archive built into the host, at build time.
//
//   brenvo_pack_runtime verify-integrity FILE INTEGRITY
//       Checks a downloaded package tarball against its pinned "sha512-<base64>" integrity.
//   brenvo_pack_runtime pack --node PATH [--node-license PATH] --pnpm-tarball PATH
//       --pnpm-version V --pnpm-integrity SRI [--standin DIR] --target T --edition lite|full
//       [--llama-server PATH --llama-licenses DIR] --archive OUT.tar.gz --outer-manifest OUT.json
//       Stages the runtime (Node.js, pnpm, the runtime's packages, wrappers, payload manifest,
//       licence texts; in the full edition llama-server under tools/llama/ with the version it
//       reports), names it by a digest of that content and writes a deterministic GNU tar
//       compressed with gzip, then the outer manifest with the archive's SHA-256 and size.
//
// The archive is byte for byte the same for the same inputs: names sorted, fixed owner, mode
// and time, no timestamp in the gzip header. So is the runtime id, which lets an unchanged
// runtime be reused after the host is rebuilt.

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Fixed modification time given to every archive entry, so the build's clock never reaches the tar
// headers.
constexpr std::int64_t kFixedTime = 315532800;  // 1980-01-01T00:00:00Z
// Entry paths inside the archive. The payload manifest records them, the wrappers at bin/ point at
// the script paths, and pack stages the files exactly there.
constexpr const char* kNodeEntry = "bin/node";
constexpr const char* kZelkEntry = "lib/node_modules/@orvane-ai/zelk/lib/bin.js";
constexpr const char* kPnpmEntry = "lib/node_modules/pnpm/bin/pnpm.cjs";
constexpr const char* kPluginEntry = "lib/node_modules/@brenvo/brenvo";
constexpr const char* kLlamaServerEntry = "tools/llama/llama-server";

// Prints the message and ends the process with status 1 through std::exit, so stack objects are
// not unwound; temporary outputs may remain.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "brenvo_pack_runtime: %s\n", message.c_str());
  std::exit(1);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(fmt::format("cannot read {}", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is checked only after close(), so a failed final flush also counts as a write error.
void write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) die(fmt::format("cannot write {}", path.string()));
}

// RAII wrapper around one OpenSSL digest context. Copying is deleted so the context is freed
// exactly once. Feed it with update and update_file, then call finish once.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) die("cannot start a digest");
  }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Reads in 1 MiB chunks. The last read comes up short and ends the loop; its gcount() bytes,
  // possibly zero, are still hashed.
  void update_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die(fmt::format("cannot read {}", path.string()));
    std::vector<char> buffer(1 << 20);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
    }
  }
  // Returns the raw digest bytes, for example 32 for SHA-256, not text; hex or base64 turns them
  // into text.
  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Two lowercase hex digits per byte, so a 32-byte SHA-256 digest becomes 64 characters.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes a NUL after the text, hence the extra byte. A 64-byte SHA-512 digest
  // gives 4*22+1 = 89 bytes of room; 88 are returned and kept.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Subresource-integrity form, as in package lock files: "sha512-" followed by padded standard
// Base64 of the file's SHA-512.
std::string sri_sha512(const fs::path& file) {
  Digest digest(EVP_sha512());
  digest.update_file(file);
  return "sha512-" + base64(digest.finish());
}

void verify_integrity(const fs::path& file, const std::string& expected) {
  std::string actual = sri_sha512(file);
  if (actual != expected) {
    die(fmt::format("{} does not match its pinned integrity: expected {}, got {}", file.string(), expected, actual));
  }
}

// What a program prints to standard output and error together for one option; it must succeed.
std::string command_output(const fs::path& program, const char* option) {
  // The child writes both its output streams into one pipe; the parent keeps the read end.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) die("cannot create a pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("cannot fork");
  // Child side: stdout and stderr go to the pipe's write end. If execl fails, exit code 127 makes
  // the parent's status check fail.
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::execl(program.c_str(), program.c_str(), option, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent closed its copy of the write end above, so read() reaches end of file once the
  // child exits. The pipe is drained before waitpid so a child with a lot of output cannot block
  // on a full pipe.
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal death or any nonzero exit ends the packing, and the captured output is shown.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} {} failed:\n{}", program.string(), option, out));
  return out;
}

// "v20.1.0\n" -> "20.1.0", from the executable that goes into the archive.
std::string node_version(const fs::path& node) {
  // Strips CR and LF from the end and one leading 'v'. Output that is empty after that is an
  // error.
  std::string out = command_output(node, "--version");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.starts_with('v')) out.erase(0, 1);
  if (out.empty()) die("node --version printed nothing");
  return out;
}

// "version: 0.4.0 (build 1, commit 80fb11a)" -> "0.4.0", from the server that goes into the archive.
std::string llama_server_version(const fs::path& server) {
  const std::string out = command_output(server, "--version");
  static const std::string kPrefix = "version: ";
  // Scans line by line. The first line that starts with the prefix and has a non-empty word before
  // the next space gives the version; otherwise the next line is tried.
  std::size_t line = 0;
  while (line < out.size()) {
    std::size_t end = out.find('\n', line);
    if (end == std::string::npos) end = out.size();
    std::string_view text(out.data() + line, end - line);
    if (text.starts_with(kPrefix)) {
      text.remove_prefix(kPrefix.size());
      std::string_view version = text.substr(0, text.find(' '));
      if (!version.empty()) return std::string(version);
    }
    line = end + 1;
  }
  // Reached only when no line qualifies; die does not return.
  die(fmt::format("{} --version printed no version:\n{}", server.string(), out));
}

// One staged archive member. Files carry their bytes in data, or a path in source that is read
// when hashed or written.
struct Entry {
  bool directory = false;
  bool executable = false;
  std::string data;                // the content, unless `source` is set
  std::optional<fs::path> source;  // streamed from disk
  // Byte count written into the tar header. For source files it is taken from the file's size when
  // staged, and write_archive checks it again.
  std::uint64_t size = 0;
  // Directories and executables get 0755; everything else gets 0644.
  unsigned mode() const { return directory || executable ? 0755 : 0644; }
};

// Paths in depth-first order, each directory's names sorted by their bytes (the order of
// `tar --sort=name`): "/" sorts before every other byte, so a directory's content stays together.
struct DepthFirstOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    // '/' maps to 0 and every other byte shifts up by one. So "a" < "a/b" < "a-b", whereas plain
    // byte order would put "a-b" (0x2d) before "a/b" (0x2f). The root "" sorts first.
    auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return key(x) < key(y); });
  }
};

Entry directory_entry() {
  Entry entry;
  entry.directory = true;
  return entry;
}

// Holds the archive's future content, keyed by relative path in DepthFirstOrder. Both the content
// digest and the tar writer walk it in that order, which is why the output is repeatable.
class Staging {
 public:
  // The root entry is written as "./".
  Staging() { entries_[""] = directory_entry(); }

  // Recurses on the parent first, so "a/b/c" also stages "a" and "a/b". A directory already staged
  // is fine; a file at the same path is an error.
  void add_directory(const std::string& path) {
    if (path.empty()) return;
    auto slash = path.rfind('/');
    add_directory(slash == std::string::npos ? std::string() : path.substr(0, slash));
    auto [it, inserted] = entries_.try_emplace(path, directory_entry());
    if (!inserted && !it->second.directory) die(fmt::format("{} is both a file and a directory", path));
  }
  // Rejects empty or absolute paths, trailing slashes and any "." or ".." component, for example
  // "lib/../x". Parent directories are created, and a second entry at the same path, directory or
  // file, is an error.
  void add_file(const std::string& path, Entry entry) {
    bool plain = !path.empty() && path.front() != '/' && path.back() != '/';
    for (const auto& component : fs::path(path)) plain = plain && component != "." && component != "..";
    if (!plain) die(fmt::format("refusing entry path {}", path));
    auto slash = path.rfind('/');
    if (slash != std::string::npos) add_directory(path.substr(0, slash));
    // For in-memory entries the size is the data length. Source entries keep the size given by
    // add_source.
    if (!entry.source) entry.size = entry.data.size();
    if (!entries_.try_emplace(path, std::move(entry)).second) die(fmt::format("{} is staged twice", path));
  }
  void add_text(const std::string& path, std::string text, bool executable = false) {
    Entry entry;
    entry.executable = executable;
    entry.data = std::move(text);
    add_file(path, std::move(entry));
  }
  // Only the file's size is read now; its bytes are read later from disk.
  void add_source(const std::string& path, const fs::path& source, bool executable) {
    std::error_code ec;
    auto size = fs::file_size(source, ec);
    if (ec) die(fmt::format("cannot stat {}: {}", source.string(), ec.message()));
    Entry entry;
    entry.executable = executable;
    entry.source = source;
    entry.size = size;
    add_file(path, std::move(entry));
  }
  // Requires an existing entry: at() throws std::out_of_range otherwise, and main turns that into
  // die. The size is updated with the text so the tar header matches.
  void replace_text(const std::string& path, std::string text) {
    Entry& entry = entries_.at(path);
    entry.size = text.size();
    entry.data = std::move(text);
  }
  bool has_file(const std::string& path) const {
    auto it = entries_.find(path);
    return it != entries_.end() && !it->second.directory;
  }
  const Entry& at(const std::string& path) const { return entries_.at(path); }
  // For source entries this reads the whole file again from disk on each call.
  std::string content(const std::string& path) const {
    const Entry& e = at(path);
    return e.source ? read_whole(*e.source) : e.data;
  }
  const std::map<std::string, Entry, DepthFirstOrder>& entries() const { return entries_; }

 private:
  std::map<std::string, Entry, DepthFirstOrder> entries_;  // "" is the root
};

bool is_executable(const fs::path& path) {
  std::error_code ec;
  auto perms = fs::status(path, ec).permissions();
  // True if any of the three execute bits is set; a stat error counts as not executable.
  return !ec && (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

// The npm tarball's "package/..." files become the package directory's content.
void stage_npm_tarball(Staging& staging, const fs::path& tarball, const std::string& into) {
  // Reads a gzip-compressed tar. Every member must sit under "package/", and that 8-byte prefix is
  // removed, so "package/bin/pnpm.cjs" becomes into + "/bin/pnpm.cjs".
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), tarball.c_str(), 1 << 16) != ARCHIVE_OK) {
    die(fmt::format("cannot open {}: {}", tarball.string(), archive_error_string(reader.get())));
  }
  archive_entry* entry = nullptr;
  int status;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(entry);
    if (!name.starts_with("package/")) die(fmt::format("unexpected entry {} in {}", name, tarball.string()));
    name.erase(0, 8);
    // Directory members are skipped because add_file creates parents itself. Symlinks and hard
    // links end the packing.
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      die(fmt::format("{} in {} is not a regular file", name, tarball.string()));
    }
    // The whole member is read in one call; a short read is an error. The member is staged as
    // executable if any execute bit is set.
    std::string data(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
    if (archive_read_data(reader.get(), data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
      die(fmt::format("cannot read {} from {}", name, tarball.string()));
    }
    staging.add_text(into + "/" + name, std::move(data), (archive_entry_perm(entry) & 0111) != 0);
  }
  // The loop also stops on warnings or errors, and only a clean ARCHIVE_EOF passes.
  if (status != ARCHIVE_EOF) die(fmt::format("cannot read {}: {}", tarball.string(), archive_error_string(reader.get())));
}

// The stand-in runtime's packages: runtime-standin/node_modules/* into lib/node_modules/.
void stage_standin(Staging& staging, const fs::path& standin) {
  // symlink_status does not follow links, so a symlinked file or directory inside node_modules
  // ends the packing instead of being copied.
  const fs::path modules = standin / "node_modules";
  if (!fs::is_directory(modules)) die(fmt::format("{} has no node_modules directory", standin.string()));
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(modules); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) die(fmt::format("{} is neither a file nor a directory", it->path().string()));
    files.push_back(it->path());
  }
  for (const fs::path& file : files) {
    // Paths under node_modules keep their relative layout below lib/node_modules/. The content is
    // read from disk only when hashed and written.
    staging.add_source("lib/node_modules/" + file.lexically_relative(modules).generic_string(), file, is_executable(file));
  }
}

// Minimal packages for a build without the stand-in runtime: the host installs them, but the
// runtime answers nothing.
void stage_placeholder_standin(Staging& staging) {
  // Stages every package path the required-file check in pack demands except pnpm's. Each
  // package.json holds a version string so package_version can read it.
  const std::string m = "lib/node_modules/";
  auto package = [](const std::string& name) {
    return fmt::format("{{\n  \"name\": \"{}\",\n  \"version\": \"0.0.0-placeholder\",\n  \"private\": true\n}}\n", name);
  };
  const std::string exit_script =
      "#!/usr/bin/env node\n'use strict';\nconsole.error('the Zelk stand-in runtime is not part of this build');\n"
      "process.exit(1);\n";
  staging.add_text(m + "@orvane-ai/zelk/package.json", package("@orvane-ai/zelk"));
  staging.add_text(m + "@orvane-ai/zelk/lib/bin.js", exit_script, true);
  staging.add_text(m + "@brenvo/brenvo/package.json", package("@brenvo/brenvo"));
  staging.add_text(m + "@brenvo/brenvo/lib/index.js", "'use strict';\nmodule.exports = {};\n");
  staging.add_text(m + "@brenvo/brenvo/lib/client.js", "'use strict';\nmodule.exports = {};\n");
  staging.add_text(m + "@zelk-fish/hub/package.json", package("@zelk-fish/hub"));
  staging.add_text(m + "zelkmarket/package.json", package("zelkmarket"));
}

// The script path is relative to the archive root. The wrapper finds its own directory through $0
// and runs that directory's node on ../script, so bin/pnpm runs bin/node
// bin/../lib/node_modules/pnpm/bin/pnpm.cjs.
std::string wrapper(const std::string& script) {
  return fmt::format(
      "#!/bin/sh\n"
      "# Starts {} with the Node.js beside this file, passing every argument on.\n"
      "here=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd) || exit 1\n"
      "exec \"$here/node\" \"$here/../{}\" \"$@\"\n",
      script, script);
}

std::string package_version(const Staging& staging, const std::string& package_json) {
  // Parsing with exceptions off gives a discarded value on bad JSON; it fails is_object and ends
  // in die.
  auto document = nlohmann::json::parse(staging.content(package_json), nullptr, false);
  if (!document.is_object() || !document.contains("version") || !document["version"].is_string()) {
    die(fmt::format("{} has no version", package_json));
  }
  return document["version"].get<std::string>();
}

// Accepts only ASCII letters, digits, '.', '_' and '-', and rejects "." and "..". A target
// containing '/' therefore fails.
bool is_safe_runtime_id(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

nlohmann::ordered_json payload_manifest(const std::string& runtime_id, const std::string& target,
                                        const std::string& edition, const std::map<std::string, std::string>& versions,
                                        const std::optional<std::string>& llama_version) {
  // ordered_json keeps insertion order, so the same inputs always dump to the same bytes.
  nlohmann::ordered_json m;
  m["schemaVersion"] = 2;
  m["runtimeId"] = runtime_id;
  m["target"] = target;
  m["runtimeEdition"] = edition;
  if (llama_version) {
    m["localInference"] = {{"version", *llama_version}, {"entry", kLlamaServerEntry}};
  } else {
    // Lite builds state that there is no local inference by writing null, not by leaving the key
    // out.
    m["localInference"] = nullptr;
  }
  // at() throws if a version is missing; pack always fills all four keys.
  m["versions"] = {{"node", versions.at("node")},
                   {"pnpm", versions.at("pnpm")},
                   {"zelk", versions.at("zelk")},
                   {"brenvoPlugin", versions.at("brenvoPlugin")}};
  m["entries"] = {{"node", kNodeEntry}, {"zelk", kZelkEntry}, {"pnpm", kPnpmEntry}, {"brenvoPlugin", kPluginEntry}};
  return m;
}

std::string dump(const nlohmann::ordered_json& j) {
  // The strict handler throws on invalid UTF-8 instead of replacing it. The trailing newline is
  // part of the bytes that are hashed.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
}

// Everything staged but the payload manifest, which carries the id being computed.
std::string content_digest(const Staging& staging) {
  // Per entry, in map order: path, NUL, 'd' or 'f' with the octal mode, NUL, size, NUL, then the
  // content. An executable "bin/node" of 1000 bytes gives "bin/node\0f755\01000\0". The separators
  // keep one field from running into the next.
  Digest digest(EVP_sha256());
  for (const auto& [path, entry] : staging.entries()) {
    if (path == "manifest.json") continue;
    std::string header = path;
    header += '\0';
    header += fmt::format("{}{:o}", entry.directory ? 'd' : 'f', entry.mode());
    header += '\0';
    header += std::to_string(entry.size);
    header += '\0';
    digest.update(header);
    if (entry.source) digest.update_file(*entry.source);
    else digest.update(entry.data);
  }
  return digest.finish();
}

void write_archive(const Staging& staging, const fs::path& out) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  auto check = [&](int status, const char* what) {
    if (status != ARCHIVE_OK) die(fmt::format("{}: {}", what, archive_error_string(writer.get())));
  };
  // A GNU tar, whose long-name records carry paths longer than the 100-byte name field.
  check(archive_write_set_format_gnutar(writer.get()), "set GNU tar format");
  check(archive_write_add_filter_gzip(writer.get()), "add gzip filter");
  // The gzip header would otherwise carry the time of the build.
  check(archive_write_set_options(writer.get(), "gzip:!timestamp"), "set gzip options");
  check(archive_write_open_filename(writer.get(), out.c_str()), "open archive");

  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  std::vector<char> buffer(1 << 20);
  for (const auto& [path, staged] : staging.entries()) {
    archive_entry_clear(entry.get());
    // Names begin with "./" and directories end in "/"; the root becomes "./".
    std::string name = path.empty() ? "./" : "./" + path + (staged.directory ? "/" : "");
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), staged.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), staged.mode());
    archive_entry_set_size(entry.get(), staged.directory ? 0 : static_cast<la_int64_t>(staged.size));
    // Time, owner and group are the same for every entry, so only path, type, mode and content
    // differ.
    archive_entry_set_mtime(entry.get(), kFixedTime, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_uname(entry.get(), "root");
    archive_entry_set_gname(entry.get(), "root");
    check(archive_write_header(writer.get(), entry.get()), "write entry header");
    if (staged.directory) continue;
    std::uint64_t written = 0;
    auto put = [&](const char* data, std::size_t size) {
      if (archive_write_data(writer.get(), data, size) != static_cast<la_ssize_t>(size)) {
        die(fmt::format("write {}: {}", name, archive_error_string(writer.get())));
      }
      written += size;
    };
    if (staged.source) {
      std::ifstream in(*staged.source, std::ios::binary);
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        put(buffer.data(), static_cast<std::size_t>(in.gcount()));
      }
    } else {
      put(staged.data.data(), staged.data.size());
    }
    // A source file that grew or shrank since add_source stat'ed it would disagree with the
    // header's size, so the packing stops.
    if (written != staged.size) die(fmt::format("{} changed while it was packed", name));
  }
  check(archive_write_close(writer.get()), "close archive");
}

// Arguments come in "--key value" pairs; the key is stored without its dashes. A repeated key
// keeps its last value.
std::map<std::string, std::string> parse_options(int argc, char** argv, int first) {
  std::map<std::string, std::string> options;
  for (int i = first; i < argc; i += 2) {
    std::string key = argv[i];
    if (!key.starts_with("--") || i + 1 >= argc) die(fmt::format("bad argument {}", key));
    options[key.substr(2)] = argv[i + 1];
  }
  return options;
}

// An empty value counts as missing.
std::string require(const std::map<std::string, std::string>& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end() || it->second.empty()) die(fmt::format("--{} is required", key));
  return it->second;
}

void pack(const std::map<std::string, std::string>& options) {
  // canonical resolves links and fails on a missing file; the exception reaches main. The real
  // file is both staged and asked for its version.
  const fs::path node = fs::canonical(require(options, "node"));
  const fs::path pnpm_tarball = require(options, "pnpm-tarball");
  const std::string pnpm_version = require(options, "pnpm-version");
  const std::string target = require(options, "target");
  const std::string edition = require(options, "edition");
  const fs::path archive_out = require(options, "archive");
  const fs::path manifest_out = require(options, "outer-manifest");
  if (edition != "lite" && edition != "full") die(fmt::format("unknown edition {}", edition));
  const bool full = edition == "full";
  auto given = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && !it->second.empty();
  };
  if (!full && (given("llama-server") || given("llama-licenses"))) die("the lite edition carries no llama-server");
  // The pnpm tarball is checked before anything is staged from it.
  verify_integrity(pnpm_tarball, require(options, "pnpm-integrity"));

  Staging staging;
  staging.add_source(kNodeEntry, node, true);
  staging.add_text("bin/zelk", wrapper(kZelkEntry), true);
  staging.add_text("bin/pnpm", wrapper(kPnpmEntry), true);
  stage_npm_tarball(staging, pnpm_tarball, "lib/node_modules/pnpm");
  // A missing or empty option, or a path that is not a directory, all fall back to the placeholder
  // packages.
  if (auto it = options.find("standin"); it != options.end() && !it->second.empty() && fs::is_directory(it->second)) {
    stage_standin(staging, it->second);
  } else {
    std::fprintf(stderr, "brenvo_pack_runtime: no stand-in runtime given; packing placeholder packages\n");
    stage_placeholder_standin(staging);
  }
  // Staged in both editions, so even a lite archive has an empty tools/ directory.
  staging.add_directory("tools");
  std::optional<std::string> llama_version;
  if (full) {
    const fs::path server = fs::canonical(require(options, "llama-server"));
    if (!is_executable(server)) die(fmt::format("{} is not executable", server.string()));
    staging.add_source(kLlamaServerEntry, server, true);
    // The version is read by running the same file that was staged.
    llama_version = llama_server_version(server);
    const fs::path licenses = require(options, "llama-licenses");
    if (!fs::is_regular_file(licenses / "LICENSE")) die(fmt::format("{} has no LICENSE", licenses.string()));
    std::vector<fs::path> texts;
    // Only the top level is read; a subdirectory or other non-regular item is an error.
    for (const auto& item : fs::directory_iterator(licenses)) {
      if (!item.is_regular_file()) die(fmt::format("{} is not a licence text", item.path().string()));
      texts.push_back(item.path());
    }
    for (const fs::path& text : texts) staging.add_source("licenses/llama.cpp/" + text.filename().string(), text, false);
  }
  if (auto it = options.find("node-license"); it != options.end() && !it->second.empty()) {
    staging.add_source("licenses/nodejs/LICENSE", it->second, false);
  }
  // content() goes through at(), so a pnpm tarball without a LICENSE throws and ends in die.
  staging.add_text("licenses/pnpm/LICENSE", staging.content("lib/node_modules/pnpm/LICENSE"));

  for (const char* required :
       {kZelkEntry, kPnpmEntry, "lib/node_modules/@brenvo/brenvo/package.json", "lib/node_modules/@brenvo/brenvo/lib/index.js",
        "lib/node_modules/@brenvo/brenvo/lib/client.js", "lib/node_modules/@orvane-ai/zelk/package.json",
        "lib/node_modules/@zelk-fish/hub/package.json", "lib/node_modules/zelkmarket/package.json"}) {
    if (!staging.has_file(required)) die(fmt::format("the runtime lacks {}", required));
  }
  // The version read from the tarball's package.json must equal --pnpm-version exactly.
  if (package_version(staging, "lib/node_modules/pnpm/package.json") != pnpm_version) {
    die("the pnpm tarball is not version " + pnpm_version);
  }
  std::map<std::string, std::string> versions{
      {"node", node_version(node)},
      {"pnpm", pnpm_version},
      {"zelk", package_version(staging, "lib/node_modules/@orvane-ai/zelk/package.json")},
      {"brenvoPlugin", package_version(staging, std::string(kPluginEntry) + "/package.json")},
  };

  // The id is named by everything else that is staged, the manifest's other fields included.
  staging.add_text("manifest.json", dump(payload_manifest("", target, edition, versions, llama_version)));
  // content_digest skips manifest.json. The id hash is SHA-256 over that raw digest followed by
  // the manifest text with an empty id, so the manifest's fields count once.
  const std::string id_digest = content_digest(staging);
  Digest id_hash(EVP_sha256());
  id_hash.update(id_digest);
  id_hash.update(staging.content("manifest.json"));
  // For target "x" and edition "lite" this gives "x-lite-" plus the first 20 hex digits (80 bits)
  // of the hash.
  const std::string runtime_id = fmt::format("{}-{}-{}", target, edition, hex(id_hash.finish()).substr(0, 20));
  if (!is_safe_runtime_id(runtime_id)) die(fmt::format("unsafe runtime id: {}", runtime_id));
  // The final manifest has the same fields with the real id filled in.
  staging.replace_text("manifest.json", dump(payload_manifest(runtime_id, target, edition, versions, llama_version)));

  bool long_name = false;
  // The tar name is path plus "./" or a trailing slash, hence the 2 extra bytes. A 99-byte path
  // gives 101, which exceeds the 100-byte header field.
  for (const auto& [path, entry] : staging.entries()) long_name = long_name || path.size() + 2 > 100;
  if (!long_name) die("no entry name is longer than 100 bytes, so GNU long-name records would go unused");

  // Both outputs are first written as .tmp files. A failure before the renames leaves the named
  // outputs untouched.
  fs::create_directories(archive_out.parent_path());
  const fs::path archive_temp = archive_out.string() + ".tmp";
  write_archive(staging, archive_temp);
  Digest archive_hash(EVP_sha256());
  archive_hash.update_file(archive_temp);
  const std::string archive_sha256 = hex(archive_hash.finish());
  // The hash and size describe the finished temporary file; the rename below does not change its
  // bytes.
  const std::uint64_t archive_size = fs::file_size(archive_temp);

  nlohmann::ordered_json outer;
  outer["schemaVersion"] = 2;
  outer["runtimeId"] = runtime_id;
  outer["target"] = target;
  outer["runtimeEdition"] = edition;
  // Only the file name is stored, not the directory given on the command line.
  outer["archive"] = archive_out.filename().string();
  outer["archiveSha256"] = archive_sha256;
  outer["archiveSize"] = archive_size;
  const fs::path manifest_temp = manifest_out.string() + ".tmp";
  write_whole(manifest_temp, dump(outer));
  // The archive is moved into place before the outer manifest that describes it.
  fs::rename(archive_temp, archive_out);
  fs::rename(manifest_temp, manifest_out);
  // The entry count includes the root and every directory.
  std::printf("runtime %s: %zu entries, %llu bytes, sha256 %s\n", runtime_id.c_str(), staging.entries().size(),
              static_cast<unsigned long long>(archive_size), archive_sha256.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // verify-integrity needs exactly two operands; any other count falls through to the usage
    // message.
    if (argc == 4 && std::string(argv[1]) == "verify-integrity") {
      verify_integrity(argv[2], argv[3]);
      return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "pack") {
      pack(parse_options(argc, argv, 2));
      return 0;
    }
  } catch (const std::exception& error) {
    // Exceptions thrown inside the tool, for example from filesystem calls, map::at or JSON, are
    // reported through die with status 1.
    die(error.what());
  }
  // Reached for an empty command line, an unknown command, or a wrong operand count.
  die("usage: brenvo_pack_runtime verify-integrity FILE INTEGRITY | pack --option value ...");
}
