#pragma once
// Helpers shared by the status page tests: source files, digests and Brotli streams made here,
// independently of the generator.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::testing {

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A page file as the build embeds it: the source with the build settings filled in.
inline std::string page_source(std::string_view key) {
  std::string bytes = read_bytes(std::string(BRENVO_STATUS_PAGE_DIR) + std::string(key));
  const std::string token = "@BRENVO_NEW_ISSUE_URL@";
  for (auto at = bytes.find(token); at != std::string::npos; at = bytes.find(token, at)) {
    bytes.replace(at, token.size(), BRENVO_NEW_ISSUE_URL);
  }
  return bytes;
}

inline std::string sha256_hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string base64(64, '\0');
  base64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(size))));
  return "'sha256-" + base64 + "'";
}

inline std::vector<std::uint8_t> brotli(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

}  // namespace brenvo::testing
