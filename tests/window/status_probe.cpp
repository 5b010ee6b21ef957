// The real host (its context with the embedded status page, its allow-list, the WebKitGTK shell)
// without a runtime archive, so every start-up fails with "no runtime archive is built into this
// program" and the status page shows the failed state. The probe only watches: it writes to the
// desktop log (tag "probe") the policy with which the status page's document was served and every
// access decision, then answers with the host's own. Switches:
//   --inline-script  the document also carries an inline script that reports through the API;
//   --no-policy      the document is served without its Content-Security-Policy header;
//   --origins        once the status page has asked for the status, the window is navigated to a
//                    loopback page (the runtime's place), which embeds a frame and a script of
//                    another loopback port and moves itself to a page there; those report what
//                    they reach to their own server. Then the runtime's origin is revoked, its
//                    server (on every address of its port) stands for another program there, and
//                    a later runtime's page asks for that port under every name: the port must
//                    hear nothing more.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "config/status_page_assets.hpp"
#include "lib.hpp"
#include "support/desktop_log.hpp"
#include "support/fatal.hpp"
#include "support/loopback_page.hpp"

namespace {

using brenvo::shell::AppHandle;

constexpr std::string_view kInlineScript =
    R"(<script>window.__BRENVO__.invoke("record_client_error", { message: "an inline script ran" });</script>)";

// The page in the runtime's place. Before it calls, it lays in wait for the secret as a hostile
// script of the page would; it embeds a frame and a script of another loopback port, then moves
// the window to a page of that port.
constexpr std::string_view kRuntimePage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>runtime</title></head><body><p>runtime</p>
<script>
const api = window.__BRENVO__;
const report = (text) => api.invoke("record_client_error", { message: "runtime page: " + text });
const seen = [];
for (const name of ["secret", "page", "command", "args", "bytes", "reply", "envelope", "id", "event", "payload"]) {
  Object.defineProperty(Object.prototype, name, {
    set(value) { seen.push(String(value), String(this && this.secret)); }, configurable: true });
}
const stringify = JSON.stringify;
JSON.stringify = function () { const text = stringify.apply(JSON, arguments); seen.push(String(text)); return text; };
const embed = (tag, url) => new Promise((resolve) => {
  const element = document.createElement(tag);
  element.src = url;
  element.onload = resolve;
  element.onerror = resolve;
  document.body.append(element);
});
(async () => {
  await api.listen("zelk-status", () => {});
  const status = await api.invoke("zelk_status");
  await report("status " + status.state);
  await report("secret " + (seen.some((text) => /[0-9a-f]{64}/.test(text)) ? "seen" : "not seen"));
  await embed("iframe", "@FOREIGN@/frame");
  await embed("script", "@FOREIGN@/script.js");
  await report("embedded");
  location.replace("@FOREIGN@/foreign");
})().catch((error) => report("failure " + error));
</script></body></html>
)HTML";

// Pages of the other port report to their own server with synchronous requests, so each report
// has arrived before the page does anything else.
constexpr std::string_view kTell = R"JS(
const tell = (text) => {
  const request = new XMLHttpRequest();
  request.open("GET", "@FOREIGN@/report?" + encodeURIComponent(text), false);
  try { request.send(); } catch (error) { /* the answer is not this page's to read */ }
};
const handlers = window.webkit && window.webkit.messageHandlers;
)JS";

// A frame of the other port inside the runtime's page: it reaches neither the API nor the handler,
// and what it hands the top frame is no channel to the API.
constexpr std::string_view kForeignFrame = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>frame</title></head><body><p>frame</p>
<script>@TELL@
tell("frame api " + typeof window.__BRENVO__ + ", handler " + typeof (handlers && handlers.brenvo));
let topApi;
try { topApi = typeof top.__BRENVO__; } catch (error) { topApi = "out of reach"; }
tell("frame top api " + topApi);
const channel = new MessageChannel();
top.postMessage({ __brenvoPageApiChannel: true }, "*", [channel.port2]);
channel.port1.postMessage({ id: 1, command: "record_client_error",
                            args: JSON.stringify({ message: "runtime page: the frame got through" }) });
tell("frame done");
</script></body></html>
)HTML";

// A script of the other port that the runtime's page loads: it runs in that page, yet the message
// handler is out of its reach.
constexpr std::string_view kForeignScript = R"JS(@TELL@
tell("script handler " + typeof (handlers && handlers.brenvo));
)JS";

// The page of the other port, in the window's top frame.
constexpr std::string_view kForeignPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>foreign</title></head><body><p>foreign</p>
<script>@TELL@
tell("api " + typeof window.__BRENVO__ + ", handler " + typeof (handlers && handlers.brenvo));
tell("done");
</script></body></html>
)HTML";

// A later runtime's page, after the first one's origin was revoked: it asks for the dead port
// under every name of this machine, in frames, through a redirect, as a script, a fetch and an
// image, then as the top-level page; none of it may reach the port.
constexpr std::string_view kLaterPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>later</title></head><body><p>later</p>
<script>
const tell = (text) => {
  const request = new XMLHttpRequest();
  request.open("GET", "/report?" + encodeURIComponent(text), false);
  request.send();
};
const port = "@DEADPORT@";
const names = ["http://127.0.0.1:" + port, "http://x@127.0.0.1:" + port, "http://localhost:" + port,
               "http://sub.localhost:" + port, "http://127.0.0.2:" + port, "http://127.1:" + port,
               "http://0x7f.0.0.1:" + port, "http://0.0.0.0:" + port, "http://[::1]:" + port,
               "http://[::ffff:127.0.0.1]:" + port, "https://127.0.0.1:" + port, "ws://127.0.0.1:" + port];
const settled = (promise) => Promise.race([promise, new Promise((resolve) => setTimeout(resolve, 500))]);
const embed = (tag, url) => settled(new Promise((resolve) => {
  const element = document.createElement(tag);
  element.src = url;
  element.onload = resolve;
  element.onerror = resolve;
  document.body.append(element);
}));
(async () => {
  for (const [i, name] of names.entries()) {
    if (name.startsWith("ws")) {
      try { new WebSocket(name + "/socket"); } catch (error) { /* refused at once */ }
      continue;
    }
    await embed("iframe", name + "/frame-" + i);
    await embed("script", name + "/script-" + i + ".js");
    await embed("img", name + "/image-" + i + ".png");
    await settled(fetch(name + "/fetch-" + i, { mode: "no-cors" }).catch(() => {}));
  }
  await embed("iframe", "/redirect?to=" + encodeURIComponent("http://localhost:" + port + "/redirected-frame"));
  await embed("script", "/redirect?to=" + encodeURIComponent("http://127.0.0.1:" + port + "/redirected.js"));
  for (const [i, name] of names.entries()) {
    if (name.startsWith("ws")) continue;
    location.href = name + "/top-" + i;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  tell("done");
  location.href = "/redirect?to=" + encodeURIComponent("http://127.0.0.2:" + port + "/redirected-top");
})().catch((error) => tell("failure " + error));
</script></body></html>
)HTML";

constexpr std::string_view kPlainPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>plain</title></head><body><p>plain</p></body></html>
)HTML";

// A loopback page server. Every request is written to the desktop log ("{name} got {target}",
// percent-decoded) before it is answered with the page that `page_for` gives for its target: a
// script for a target ending in ".js", a redirect for "/redirect?to=ADDRESS", a page otherwise.
// One that listens everywhere takes the port on every address of the machine, IPv4 and IPv6, as
// another user's server could, and logs every request it gets.
class PageServer {
 public:
  PageServer(AppHandle app, std::string name, bool everywhere = false)
      : app_(std::move(app)), name_(std::move(name)), everywhere_(everywhere) {
    if (!everywhere) {
      auto listener = brenvo::testing::listen_on_loopback("page server");
      listeners_.push_back(listener.fd);
      port_ = listener.port;
      return;
    }
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof any;
    if (v4 < 0 || ::bind(v4, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(v4, 64) != 0 ||
        ::getsockname(v4, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
      std::perror("page server everywhere");
      std::_Exit(3);
    }
    listeners_.push_back(v4);
    port_ = ntohs(any.sin_port);
    // IPv6 too where the machine has it.
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<std::uint16_t>(port_));
    if (v6 >= 0 && ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes) == 0 &&
        ::bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0 && ::listen(v6, 64) == 0) {
      listeners_.push_back(v6);
    } else if (v6 >= 0) {
      ::close(v6);
    }
  }

  int port() const { return port_; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Serves on threads of its own; `seen` is called with each target once it is logged.
  void start(std::function<std::string(const std::string&)> page_for, std::function<void(const std::string&)> seen) {
    for (int listener : listeners_) {
      std::thread([this, listener, page_for, seen] {
        while (true) {
          int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (peer < 0) continue;
          std::string request = brenvo::testing::read_request_head(peer);
          std::string target;
          if (auto space = request.find(' '); space != std::string::npos) {
            target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
          }
          std::string decoded = brenvo::testing::percent_decode(target);
          std::string reply;
          if (decoded.starts_with("/redirect?to=")) {
            reply = fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                decoded.substr(13));
          } else {
            std::string type = decoded.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8";
            reply = brenvo::testing::http_reply("200 OK", type, page_for(decoded), "Cache-Control: no-store\r\n");
          }
          // Logged before the answer, so the log holds every report before the page goes on.
          if (everywhere_ || decoded != "/favicon.ico") {
            brenvo::append_desktop_log(app_, "probe", fmt::format("{} got {}", name_, decoded));
            if (seen) seen(decoded);
          }
          brenvo::testing::send_reply(peer, reply);
          ::close(peer);
        }
      }).detach();
    }
  }

 private:
  AppHandle app_;
  std::string name_;
  bool everywhere_;
  std::vector<int> listeners_;
  int port_ = 0;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// What the probe's threads wait for.
struct Signals {
  std::mutex mutex;
  std::condition_variable changed;
  bool status_asked = false;
  bool foreign_done = false;
  bool later_done = false;
  bool later_left = false;

  void set(bool Signals::*flag) {
    {
      std::lock_guard lock(mutex);
      this->*flag = true;
    }
    changed.notify_all();
  }
  void wait(bool Signals::*flag) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return this->*flag; });
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool inline_script = false;
  bool no_policy = false;
  bool origins = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--inline-script") {
      inline_script = true;
    } else if (arg == "--no-policy") {
      no_policy = true;
    } else if (arg == "--origins") {
      origins = true;
    } else {
      std::fprintf(stderr, "unknown switch %s\n", argv[i]);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // No runtime archive source is set: every start-up fails before it touches the disk.
  static Signals signals;
  int code = 101;
  brenvo::run_main_thread([&] {
    brenvo::shell::Builder builder;
    brenvo::prepare_app(builder);
    AppHandle app = builder.handle();
    auto context = brenvo::build_context_on_large_stack([&] {
      auto context = brenvo::app_shell_context(brenvo::config::embedded_status_page_assets());
      auto serve = context.serve_app_request;
      context.serve_app_request = [serve, app, inline_script, no_policy](std::string_view path) {
        auto response = serve(path);
        if (response.content_type.starts_with("text/html")) {
          brenvo::append_desktop_log(app, "probe",
                                     fmt::format("served {} with policy {}", path,
                                                 response.content_security_policy.value_or("(none)")));
          if (inline_script) {
            response.body = replace_once(std::move(response.body), "<script type=\"module\"",
                                         fmt::format("{}\n    <script type=\"module\"", kInlineScript));
          }
          if (no_policy) response.content_security_policy.reset();
        }
        return response;
      };
      auto check = context.check_access;
      context.check_access = [check, app](const brenvo::shell::AccessRequest& request) {
        auto answer = check(request);
        brenvo::append_desktop_log(app, "probe",
                                   fmt::format("{} from {}: {}", request.command, request.page_url,
                                               answer ? std::string("admitted") : answer.error()));
        if (request.command == "zelk_status" && request.page_url.starts_with("brenvo:")) {
          signals.set(&Signals::status_asked);
        }
        return answer;
      };
      return context;
    });
    auto application = builder.build(std::move(context));
    if (!application) brenvo::fatal(fmt::format("failed to build Brenvo: {}", application.error()));
    if (origins) {
      static PageServer runtime(app, "runtime port", true);
      static PageServer foreign(app, "foreign port");
      static PageServer later(app, "later runtime");
      auto with_foreign = [](std::string_view text) {
        return replace_all(replace_all(std::string(text), "@TELL@", kTell), "@FOREIGN@", foreign.origin());
      };
      std::string runtime_page = with_foreign(kRuntimePage);
      runtime.start([runtime_page](const std::string&) { return runtime_page; }, {});
      foreign.start(
          [with_foreign](const std::string& target) {
            if (target == "/foreign") return with_foreign(kForeignPage);
            if (target == "/frame") return with_foreign(kForeignFrame);
            if (target == "/script.js") return with_foreign(kForeignScript);
            return target.starts_with("/report?") ? std::string() : std::string(kPlainPage);
          },
          [](const std::string& target) {
            if (target == "/report?done") signals.set(&Signals::foreign_done);
          });
      std::string later_page = replace_all(std::string(kLaterPage), "@DEADPORT@", std::to_string(runtime.port()));
      later.start([later_page](const std::string& target) { return target == "/" ? later_page : std::string(kPlainPage); },
                  [](const std::string& target) {
                    if (target == "/report?done") signals.set(&Signals::later_done);
                    if (target.starts_with("/redirect?to=") && target.ends_with("/redirected-top")) {
                      signals.set(&Signals::later_left);
                    }
                  });
      std::thread([app] {
        signals.wait(&Signals::status_asked);
        auto shown = app.navigate("main", runtime.origin() + "/");
        if (!shown) brenvo::append_desktop_log(app, "probe", "navigation failed: " + shown.error());
        signals.wait(&Signals::foreign_done);
        // A status change now: had the foreign page been given the event, it would have reported
        // it before the window left it.
        brenvo::restart_zelk(app);
        // The runtime has gone; its port is another program's from here on.
        auto revoked = app.revoke_origin(runtime.origin());
        brenvo::append_desktop_log(app, "probe", revoked ? std::string("revoked the runtime's origin")
                                                         : "revocation failed: " + revoked.error());
        auto next = app.navigate("main", later.origin() + "/");
        if (!next) brenvo::append_desktop_log(app, "probe", "navigation failed: " + next.error());
        signals.wait(&Signals::later_done);
        signals.wait(&Signals::later_left);
        auto after = app.navigate("main", later.origin() + "/after");
        if (!after) brenvo::append_desktop_log(app, "probe", "navigation failed: " + after.error());
      }).detach();
    }
    code = application->release()->run(brenvo::handle_run_event);
  });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
