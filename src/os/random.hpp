#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo {

// Bytes from the operating system's random generator. A failure is fatal: the host never falls
// back to a weak secret.
std::vector<unsigned char> random_bytes(std::size_t count);

// Each byte as two lowercase hexadecimal digits, no separators.
std::string hex_encode(std::basic_string_view<unsigned char> bytes);
inline std::string hex_encode(const std::vector<unsigned char>& bytes) {
  return hex_encode(std::basic_string_view<unsigned char>(bytes.data(), bytes.size()));
}
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::basic_string_view<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// 32 random bytes as 64 hexadecimal characters: the bridge token and the llama API key.
std::string make_secret();

}  // namespace brenvo
