// The runtime archive and its outer manifest, built into the program. The build passes the
// paths of the two files it assembled; they are never part of the source tree.

#include "platform/runtime/embedded_runtime.hpp"

#if !defined(BRENVO_RUNTIME_ARCHIVE_FILE) || !defined(BRENVO_RUNTIME_MANIFEST_FILE)
#error "the build must name the runtime archive and its outer manifest"
#endif

__asm__(".section .rodata.brenvo_runtime,\"a\",@progbits\n"
        ".balign 64\n"
        ".hidden brenvo_runtime_archive_begin\n"
        ".hidden brenvo_runtime_archive_end\n"
        ".hidden brenvo_runtime_manifest_begin\n"
        ".hidden brenvo_runtime_manifest_end\n"
        "brenvo_runtime_archive_begin:\n"
        ".incbin \"" BRENVO_RUNTIME_ARCHIVE_FILE "\"\n"
        "brenvo_runtime_archive_end:\n"
        "brenvo_runtime_manifest_begin:\n"
        ".incbin \"" BRENVO_RUNTIME_MANIFEST_FILE "\"\n"
        "brenvo_runtime_manifest_end:\n"
        ".previous\n");

extern "C" {
extern const char brenvo_runtime_archive_begin[];
extern const char brenvo_runtime_archive_end[];
extern const char brenvo_runtime_manifest_begin[];
extern const char brenvo_runtime_manifest_end[];
}

namespace brenvo {

EmbeddedRuntime embedded_runtime() {
  return EmbeddedRuntime{
      std::string_view(brenvo_runtime_manifest_begin,
                       static_cast<std::size_t>(brenvo_runtime_manifest_end - brenvo_runtime_manifest_begin)),
      std::as_bytes(std::span<const char>(brenvo_runtime_archive_begin,
                                          static_cast<std::size_t>(brenvo_runtime_archive_end - brenvo_runtime_archive_begin))),
      true,
  };
}

}  // namespace brenvo
