/*
 * Sets one environment variable only when it is unset, keeping any value the user gave.
 */
#include "shell/webkit/renderer_environment.hpp"

#include <cstdlib>

namespace brenvo::shell {

void default_renderer_environment() { ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0); }

}  // namespace brenvo::shell
