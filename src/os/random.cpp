/*
 * Fills a buffer from the kernel's random generator and spells bytes as lowercase hex; make_secret
 * chains the two into a 64-character secret.
 */
#include "os/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "support/error.hpp"
#include "support/fatal.hpp"

namespace brenvo {

std::vector<unsigned char> random_bytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may return fewer bytes than asked, so the loop asks again for the rest until
    // `count` is reached.
    ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("random generator failed: " + system_error_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string hex_encode(std::basic_string_view<unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first: the byte 0xA3 becomes "a3".
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::string make_secret() { return hex_encode(random_bytes(32)); }

}  // namespace brenvo
