// The keeper program's executable, built into every program that links the host's core: the host
// runs it from these bytes, so it needs no file beside its own executable and no file can stand
// in for it. The build passes the path of the keeper it linked; it is never part of the source tree.

#include <cstddef>
#include <span>

#include "os/kept_child.hpp"

#if !defined(BRENVO_KEEPER_FILE)
#error "the build must name the keeper program"
#endif

__asm__(".section .rodata.brenvo_keeper,\"a\",@progbits\n"
        ".balign 64\n"
        ".hidden brenvo_keeper_begin\n"
        ".hidden brenvo_keeper_end\n"
        "brenvo_keeper_begin:\n"
        ".incbin \"" BRENVO_KEEPER_FILE "\"\n"
        "brenvo_keeper_end:\n"
        ".previous\n");

extern "C" {
extern const unsigned char brenvo_keeper_begin[];
extern const unsigned char brenvo_keeper_end[];
}

namespace brenvo {

std::span<const unsigned char> keeper_image() {
  return {brenvo_keeper_begin, static_cast<std::size_t>(brenvo_keeper_end - brenvo_keeper_begin)};
}

}  // namespace brenvo
