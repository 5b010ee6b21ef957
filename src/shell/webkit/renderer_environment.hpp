#pragma once
// The webview's renderer on every graphics stack.

namespace brenvo::shell {

// WebKitGTK renders through DMA-BUF by default, which leaves the window blank or white on many
// graphics stacks (NVIDIA's among them); its shared-memory path paints everywhere. Sets
// WEBKIT_DISABLE_DMABUF_RENDERER=1 when the variable is unset; a value the user gave, "0"
// included, is kept. Called before GTK and WebKit initialise and before any thread reads the
// environment.
void default_renderer_environment();

}  // namespace brenvo::shell
