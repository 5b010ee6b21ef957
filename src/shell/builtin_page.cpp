/*
 * Serves a fixed three-file page from string constants: a stylesheet, a module script and an HTML
 * document. Any path that is not one of the two assets gets the document. Only the document
 * carries the content security policy. The script renders a state and message from the page API's
 * status event and from the result of its status command.
 */
#include "shell/builtin_page.hpp"

namespace brenvo::shell {
namespace {

// Attached only to the HTML response, never to the stylesheet or script.
constexpr std::string_view kPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";

constexpr std::string_view kIndex = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Brenvo</title>
<link rel="stylesheet" href="./page.css">
</head>
<body>
<main>
<h1>Brenvo</h1>
<p id="status"></p>
<p id="detail"></p>
</main>
<script type="module" src="./page.js"></script>
</body>
</html>
)HTML";

constexpr std::string_view kStyle = R"CSS(:root { color: #e8eef7; background: #0d1118; font-family: system-ui, sans-serif; }
body { margin: 0; min-height: 100vh; display: grid; place-items: center; }
main { text-align: center; }
h1 { font-size: 2.5rem; letter-spacing: -0.04em; }
#detail { color: #78869c; white-space: pre-wrap; }
)CSS";

// Without the global API object it renders a failure itself; otherwise the event payload, the
// command result and any rejection all pass through `render`.
constexpr std::string_view kScript = R"JS(const api = globalThis.__BRENVO__;
const status = document.getElementById("status");
const detail = document.getElementById("detail");
function render(value) {
  status.textContent = value && value.state ? value.state : "";
  detail.textContent = value && value.message ? value.message : "";
}
if (!api) {
  render({ state: "failed", message: "The host's page API is unavailable." });
} else {
  api.listen("zelk-status", (event) => render(event.payload));
  api.invoke("zelk_status").then(render, (error) => render({ state: "failed", message: String(error) }));
}
)JS";

// `document` selects whether the policy header is set.
AppResponse file(std::string_view body, std::string_view type, bool document) {
  AppResponse response;
  response.body = std::string(body);
  response.content_type = std::string(type);
  if (document) response.content_security_policy = std::string(kPolicy);
  return response;
}

}  // namespace

AppResponse builtin_page_response(std::string_view path) {
  // Query and fragment are cut off: "/page.js?v=2" becomes "/page.js", and a path without either
  // is kept whole.
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/page.css") return file(kStyle, "text/css", false);
  if (path == "/page.js") return file(kScript, "text/javascript", false);
  // "/", "/index.html" and every unknown path fall through to the document.
  return file(kIndex, "text/html", true);
}

}  // namespace brenvo::shell
