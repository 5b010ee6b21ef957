// Build-time generator of the status page table: compresses every file of the page's folder with
// Brotli, computes the script hash sources that the page's content security policy admits, and
// writes them as a C++ source that defines embedded_status_page_assets().
//
//   page_table --pages DIR --output FILE.cpp [--define NAME=VALUE]...
//
// Each --define replaces the token @NAME@ in the page's files before anything is hashed or
// compressed; a define whose token appears nowhere is an error (a misspelt setting would otherwise
// be dropped silently).

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Define {
  std::string token;
  std::string value;
  bool used = false;
};

struct PageFile {
  std::string key;
  std::string bytes;
  std::string compressed;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

std::string brotli_compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-" + standard Base64 (with padding) of the SHA-256 digest + "'".
std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// The text of every inline <script> element (one without a src attribute) of an HTML document.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  const std::string lowered = lower(html);
  std::size_t pos = 0;
  while ((pos = lowered.find("<script", pos)) != std::string::npos) {
    std::size_t name_end = pos + 7;
    if (name_end < lowered.size() && lowered[name_end] != '>' && lowered[name_end] != '/' &&
        !std::isspace(static_cast<unsigned char>(lowered[name_end]))) {
      pos = name_end;  // another element, such as <scripts>
      continue;
    }
    std::size_t tag_end = lowered.find('>', name_end);
    if (tag_end == std::string::npos) fail("unterminated <script> tag");
    std::string_view attributes(lowered.data() + name_end, tag_end - name_end);
    bool has_src = false;
    for (std::size_t at = attributes.find("src"); at != std::string_view::npos; at = attributes.find("src", at + 3)) {
      bool starts_name = at == 0 || std::isspace(static_cast<unsigned char>(attributes[at - 1]));
      std::size_t after = at + 3;
      while (after < attributes.size() && std::isspace(static_cast<unsigned char>(attributes[after]))) ++after;
      bool ends_name = after >= attributes.size() || attributes[after] == '=' || attributes[after] == '/';
      if (starts_name && ends_name) has_src = true;
    }
    std::size_t close = lowered.find("</script", tag_end + 1);
    if (close == std::string::npos) fail("<script> without </script>");
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return scripts;
}

void apply_defines(std::string& bytes, std::vector<Define>& defines) {
  for (Define& define : defines) {
    for (std::size_t at = bytes.find(define.token); at != std::string::npos;
         at = bytes.find(define.token, at + define.value.size())) {
      bytes.replace(at, define.token.size(), define.value);
      define.used = true;
    }
  }
}

bool is_hidden(const fs::path& relative) {
  return std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part.string().starts_with("."); });
}

// A C++ string literal; octal escapes cannot swallow a following character the way \x can.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

std::string byte_array(std::string_view name, const std::string& bytes) {
  std::string out = "constexpr std::uint8_t " + std::string(name) + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out += "\n   ";
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02x,", static_cast<unsigned char>(bytes[i]));
    out += hex;
  }
  return out + "\n};\n";
}

std::string hash_array(std::string_view name, const std::vector<std::string>& sources) {
  std::string out = "constexpr CspHashSource " + std::string(name) + "[] = {\n";
  for (const std::string& source : sources) out += "    {CspHashKind::Script, " + string_literal(source) + "},\n";
  return out + "};\n";
}

std::string generate(const std::vector<PageFile>& files, const std::vector<std::string>& script_hashes,
                     const std::map<std::string, std::vector<std::string>>& inline_hashes) {
  std::string out =
      "// Generated by tools/page_table from the status page's files. Do not edit.\n"
      "#include \"config/status_page_assets.hpp\"\n\n"
      "namespace brenvo::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "// " + files[i].key + " (" + std::to_string(files[i].bytes.size()) + " bytes)\n";
    out += byte_array("kFile" + std::to_string(i), files[i].compressed) + "\n";
  }
  out += "constexpr AssetEntry kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += "    {" + string_literal(files[i].key) + ", kFile" + std::to_string(i) + "},\n";
  }
  out += "};\n\n";

  std::string script_span = "{}";
  if (!script_hashes.empty()) {
    out += hash_array("kScriptHashes", script_hashes) + "\n";
    script_span = "kScriptHashes";
  }

  std::vector<std::string> inline_entries;
  std::size_t index = 0;
  for (const auto& [key, sources] : inline_hashes) {
    std::string span = "{}";
    if (!sources.empty()) {
      span = "kInline" + std::to_string(index++);
      out += hash_array(span, sources) + "\n";
    }
    inline_entries.push_back("    {" + string_literal(key) + ", " + span + "},\n");
  }
  std::string inline_span = "{}";
  if (!inline_entries.empty()) {
    out += "constexpr InlineHashes kInlineHashes[] = {\n";
    for (const std::string& entry : inline_entries) out += entry;
    out += "};\n\n";
    inline_span = "kInlineHashes";
  }

  out += "}  // namespace\n\n"
         "StatusPageAssets embedded_status_page_assets() {\n"
         "  return StatusPageAssets{kFiles, std::span<const CspHashSource>(" + script_span + "),\n"
         "                          std::span<const InlineHashes>(" + inline_span + ")};\n"
         "}\n\n"
         "}  // namespace brenvo::config\n";
  return out;
}

int run(int argc, char** argv) {
  std::optional<fs::path> pages, output;
  std::vector<Define> defines;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) fail("missing value after " + std::string(arg));
    std::string value = argv[++i];
    if (arg == "--pages") {
      pages = value;
    } else if (arg == "--output") {
      output = value;
    } else if (arg == "--define") {
      auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0) fail("--define needs NAME=VALUE");
      defines.push_back(Define{"@" + value.substr(0, equals) + "@", value.substr(equals + 1)});
    } else {
      fail("unknown argument " + std::string(arg));
    }
  }
  if (!pages || !output) fail("usage: page_table --pages DIR --output FILE.cpp [--define NAME=VALUE]...");

  std::vector<PageFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(*pages)) {
    if (!entry.is_regular_file()) continue;
    fs::path relative = entry.path().lexically_relative(*pages);
    if (is_hidden(relative)) continue;  // editor and system leftovers are no page files
    files.push_back(PageFile{"/" + relative.generic_string(), read_file(entry.path()), {}});
  }
  std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.key < b.key; });

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> inline_hashes;
  for (PageFile& file : files) {
    apply_defines(file.bytes, defines);
    if (file.key.ends_with(".js")) {
      // The hash covers the exact bytes; a checkout that turned line ends into CR LF would serve
      // scripts that no longer match what was reviewed.
      if (file.bytes.find('\r') != std::string::npos) fail(file.key + ": scripts must use LF line ends");
      script_hashes.push_back(sha256_source(file.bytes));
    }
    if (file.key.ends_with(".html")) {
      auto& sources = inline_hashes[file.key];
      for (const std::string& script : inline_scripts(file.bytes)) sources.push_back(sha256_source(script));
    }
    file.compressed = brotli_compress(file.bytes);
  }
  for (const Define& define : defines) {
    if (!define.used) fail("the token " + define.token + " appears in no page file");
  }

  write_file(*output, generate(files, script_hashes, inline_hashes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "page_table: " << error.what() << "\n";
    return 1;
  }
}
