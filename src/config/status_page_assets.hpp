#pragma once
// The status page's files, built into the host Brotli-compressed, and how the app's own origin
// answers a request from them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvo::config {

// One file of the page: its key ("/" and the path inside the page's folder) and its Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

enum class CspHashKind { Script, Style };

// A content-security-policy hash source such as 'sha256-…' and the directive it belongs to.
struct CspHashSource {
  CspHashKind kind;
  std::string_view source;
};

// The hash sources of the inline scripts of one HTML document.
struct InlineHashes {
  std::string_view document_key;
  std::span<const CspHashSource> sources;
};

// The page table: read-only data fixed when the host is built. The spans refer to static storage
// generated at build time, so the record is cheap to copy.
struct StatusPageAssets {
  std::span<const AssetEntry> files;
  std::span<const CspHashSource> script_hashes;  // in the byte order of their keys
  std::span<const InlineHashes> inline_hashes;

  // The decompressed bytes of an exact key; nothing when the key is absent or does not decode.
  std::optional<std::string> get(std::string_view key) const;
  // The script hash sources followed by the document's own inline ones.
  std::vector<CspHashSource> csp_hashes(std::string_view document_key) const;
};

// The table generated from status_page/ when the host is built (library brenvo_status_page_assets).
StatusPageAssets embedded_status_page_assets();

// Decodes one Brotli stream; nothing when it is corrupt, truncated or followed by other bytes.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// A file found for a request path: the key that matched and the file's bytes.
struct FoundAsset {
  std::string key;
  std::string body;
};

// Finds the file for a request path (query and fragment ignored): the path itself, then with
// ".html", then with "/index.html", then "/index.html". Nothing when even the last fails.
std::optional<FoundAsset> find_status_page_asset(const StatusPageAssets& assets, std::string_view request_path);

// The Content-Type for a served body: HTML content is "text/html" whatever the name; otherwise the
// extension of the requested path decides, with "text/html" for names without a known extension.
std::string_view status_page_content_type(std::string_view request_path, std::string_view body);

// The configured policy with a script-src (and style-src) completed by 'self' and the hash sources.
std::string content_security_policy_with_hashes(std::string_view configured_policy,
                                                std::span<const CspHashSource> hash_sources);

// The answer of the app's own origin to one request.
struct AppSchemeResponse {
  int status = 200;                                        // 200, or 404 when nothing is found
  std::string body;                                        // decompressed bytes
  std::string content_type;
  std::optional<std::string> content_security_policy;      // for HTML documents
  std::string access_control_allow_origin;                 // the app's own origin

  // Every header of the answer, in a fixed order, for shells that take a header list.
  std::vector<std::pair<std::string, std::string>> headers() const;
};

// Answers a request on the app's own origin. request_path is the URL's path, with or without its
// query and fragment, e.g. "/index.html" or "/main.js?v=1".
AppSchemeResponse serve_status_page(const StatusPageAssets& assets, std::string_view configured_policy,
                                    std::string_view request_path);

}  // namespace brenvo::config
