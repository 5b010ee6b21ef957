// The real host (its context with the embedded status page, its allow-list, the WebKitGTK shell)
// without a runtime archive, so every start-up fails with "no runtime archive is built into this
// program" and the status page shows the failed state. The probe only watches: it writes to the
// desktop log (tag "probe") the policy with which the status page's document was served and every
// access decision, then answers with the host's own. Switches:
//   --inline-script  the document also carries an inline script that reports through the API;
//   --no-policy      the document is served without its Content-Security-Policy header;
//   --foreign-port   once the status page has asked for the status, the window is navigated to a
//                    loopback page (the runtime's place), which moves itself to a page on another
//                    loopback port; that page reports what the API answered it to its own server.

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

// The page in the runtime's place: it may call, then it moves the window to the other port.
constexpr std::string_view kRuntimePage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>runtime</title></head><body><p>runtime</p>
<script>
const api = window.__BRENVO__;
const report = (text) => api.invoke("record_client_error", { message: "runtime page: " + text });
(async () => {
  await api.listen("zelk-status", () => {});
  const status = await api.invoke("zelk_status");
  await report("status " + status.state);
  location.replace("@FOREIGN@");
})().catch((error) => report("failure " + error));
</script></body></html>
)HTML";

// The page on the other port. It reports to its own server with synchronous requests, so each
// report has arrived before the page does anything else.
constexpr std::string_view kForeignPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>foreign</title></head><body><p>foreign</p>
<script>
const tell = (text) => {
  const request = new XMLHttpRequest();
  request.open("GET", "/report?" + encodeURIComponent(text), false);
  request.send();
};
const outcome = (promise) => promise.then((value) => "admitted " + typeof value, (error) => "refused " + error);
const api = window.__BRENVO__;
(async () => {
  tell("api " + typeof api);
  tell("listen " + await outcome(api.listen("zelk-status", (event) => tell("event " + event.payload.state))));
  tell("zelk_status " + await outcome(api.invoke("zelk_status")));
  tell("restart_zelk " + await outcome(api.invoke("restart_zelk")));
  tell("done");
})().catch((error) => tell("failure " + error));
</script></body></html>
)HTML";

constexpr std::string_view kPlainPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>plain</title></head><body><p>plain</p></body></html>
)HTML";

// A loopback page server. Every request is written to the desktop log ("{name} got {target}",
// percent-decoded) before it is answered with the page that `page_for` gives for its target.
class PageServer {
 public:
  PageServer(AppHandle app, std::string name) : app_(std::move(app)), name_(std::move(name)) {
    listener_ = brenvo::testing::listen_on_loopback("page server");
  }

  int port() const { return listener_.port; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", listener_.port); }

  // Serves on a thread of its own; `seen` is called with each target once it is logged.
  void start(std::function<std::string(const std::string&)> page_for, std::function<void(const std::string&)> seen) {
    std::thread([this, page_for = std::move(page_for), seen = std::move(seen)] {
      while (true) {
        int peer = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        std::string request = brenvo::testing::read_request_head(peer);
        std::string target;
        if (auto space = request.find(' '); space != std::string::npos) {
          target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
        }
        std::string decoded = brenvo::testing::percent_decode(target);
        std::string body = page_for(decoded);
        std::string reply =
            brenvo::testing::http_reply("200 OK", "text/html; charset=utf-8", body, "Cache-Control: no-store\r\n");
        // Logged before the answer, so the log holds every report before the page goes on.
        if (decoded != "/favicon.ico") {
          brenvo::append_desktop_log(app_, "probe", fmt::format("{} got {}", name_, decoded));
          if (seen) seen(decoded);
        }
        brenvo::testing::send_reply(peer, reply);
        ::close(peer);
      }
    }).detach();
  }

 private:
  AppHandle app_;
  std::string name_;
  brenvo::testing::LoopbackListener listener_;
};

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
  bool foreign_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--inline-script") {
      inline_script = true;
    } else if (arg == "--no-policy") {
      no_policy = true;
    } else if (arg == "--foreign-port") {
      foreign_port = true;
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
    if (foreign_port) {
      static PageServer runtime(app, "runtime port");
      static PageServer foreign(app, "foreign port");
      std::string runtime_page = replace_once(std::string(kRuntimePage), "@FOREIGN@", foreign.origin() + "/foreign");
      runtime.start([runtime_page](const std::string&) { return runtime_page; }, {});
      foreign.start(
          [](const std::string& target) {
            if (target == "/foreign") return std::string(kForeignPage);
            return target.starts_with("/report?") ? std::string() : std::string(kPlainPage);
          },
          [](const std::string& target) {
            if (target == "/report?done") signals.set(&Signals::foreign_done);
          });
      std::thread([app] {
        signals.wait(&Signals::status_asked);
        auto shown = app.navigate("main", runtime.origin() + "/");
        if (!shown) brenvo::append_desktop_log(app, "probe", "navigation failed: " + shown.error());
        signals.wait(&Signals::foreign_done);
        // A status change now, then a page of the foreign port's own: had the foreign page been
        // given the event, it would have reported it before this load began.
        brenvo::restart_zelk(app);
        auto after = app.navigate("main", foreign.origin() + "/after");
        if (!after) brenvo::append_desktop_log(app, "probe", "navigation failed: " + after.error());
      }).detach();
    }
    code = application->release()->run(brenvo::handle_run_event);
  });
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
