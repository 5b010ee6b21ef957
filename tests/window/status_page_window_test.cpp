// The status page in the real window: the real program shows a failed start-up with its log and
// takes the user's dismissal and retry; the page's own policy is in force (its scripts run, an
// inline script does not); and the allow-list admits the status page and the runtime's page while
// it refuses a page that another loopback port put in the window.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/status_page_assets.hpp"
#include "window/window_session.hpp"

#if !defined(BRENVO_EXE) || !defined(BRENVO_STATUS_PROBE) || !defined(BRENVO_TEST_ARTIFACTS) || \
    !defined(BRENVO_X11_CLIPBOARD)
#error "the window tests need the paths of brenvo, the probe, the clipboard reader and the artifact directory"
#endif

namespace brenvo {
namespace {

// Colours of the status page's styles, as the screen shows them.
constexpr std::uint32_t kDialogBackground = 0x151c28;  // the start-up log dialog
constexpr std::uint32_t kLogBackground = 0x0e141e;     // the log inside it
constexpr std::uint32_t kRetryButton = 0x314b95;       // only while no dialog darkens the page

// The start-up log dialog is open: a large area of its background and of the log's.
bool log_dialog_open(const testing::Screenshot& shot) {
  return shot.count(kDialogBackground) > 20000 && shot.count(kLogBackground) > 5000;
}

// The failed state without a dialog: the retry button shows and the dialog is gone.
bool retry_offered(const testing::Screenshot& shot) {
  return shot.count(kDialogBackground) < 2000 && shot.count(kRetryButton) > 1000;
}

std::filesystem::path artifact(const std::string& name) {
  std::filesystem::path dir(BRENVO_TEST_ARTIFACTS);
  std::filesystem::create_directories(dir);
  return dir / name;
}

// `expected` appears in `lines` in this order (other lines may come between).
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  auto at = lines.begin();
  for (const auto& line : expected) {
    auto found = std::find(at, lines.end(), line);
    if (found == lines.end()) {
      ADD_FAILURE() << "missing, or out of order: " << line << "\nlog: " << ::testing::PrintToString(lines);
      return;
    }
    at = found + 1;
  }
}

std::vector<std::string> lines_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

class StatusPageWindowTest : public testing::WindowSession {};

TEST_F(StatusPageWindowTest, TheProgramShowsAFailedStartWithItsLogAndRetriesOnTheUsersClick) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  // A file where the runtime's directory belongs: every start-up fails before it unpacks anything.
  write(app_data_dir() / "runtime", "not a directory");
  ASSERT_NO_FATAL_FAILURE(start_host({BRENVO_EXE}));

  ASSERT_TRUE(wait_for_log([](const std::string& line) { return line.starts_with("Zelk startup: "); }))
      << host_output() << log_text();
  std::string failure = lines_starting(log(), "Zelk startup: ").front();
  EXPECT_TRUE(failure.starts_with("Zelk startup: create runtime directory (")) << failure;

  auto failed = wait_for_screen(artifact("status-page-failed.png"), log_dialog_open);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(log_dialog_open(*failed)) << "the start-up log dialog did not open; see "
                                        << artifact("status-page-failed.png");
  // A rendered page, not a blank or single-colour window.
  EXPECT_GT(failed->distinct_colours, 100u);

  // Esc dismisses the dialog; the failed state with its retry button stays.
  ASSERT_TRUE(user_input({"key", "Escape"}));
  auto dismissed = wait_for_screen(artifact("status-page-failed-dismissed.png"), retry_offered);
  ASSERT_TRUE(dismissed);
  ASSERT_TRUE(retry_offered(*dismissed)) << "see " << artifact("status-page-failed-dismissed.png");

  // Retry: restart_zelk answers "preparing", the new failure arrives as an event, and since the
  // "preparing" record forgot the dismissal, the same log opens its dialog again.
  auto button = dismissed->centre_of(kRetryButton);
  ASSERT_TRUE(button);
  ASSERT_TRUE(user_input({"click", std::to_string(button->first), std::to_string(button->second)}));
  ASSERT_TRUE(wait_until([&] { return lines_starting(log(), "Zelk startup: ").size() >= 2; }))
      << host_output() << log_text();
  auto again = wait_for_screen(artifact("status-page-failed-after-retry.png"), log_dialog_open);
  ASSERT_TRUE(again);
  EXPECT_TRUE(log_dialog_open(*again)) << "see " << artifact("status-page-failed-after-retry.png");

  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
  // The page reported no error of its own (a refused command or a blocked script would be here).
  EXPECT_EQ(log(), (std::vector<std::string>{"desktop: Brenvo started", failure, failure})) << host_output();

  // The same failure in Chinese, the language saved in the settings: its screenshot shows whether
  // the machine's fonts draw the page's Chinese texts.
  write(root() / "zelk" / "settings.yaml", "locale:\n  preference: zh\n");
  host_.reset();
  ASSERT_NO_FATAL_FAILURE(start_host({BRENVO_EXE}));
  ASSERT_TRUE(wait_until([&] { return lines_starting(log(), "Zelk startup: ").size() >= 3; }))
      << host_output() << log_text();
  auto chinese = wait_for_screen(artifact("status-page-failed-zh.png"), log_dialog_open);
  ASSERT_TRUE(chinese);
  EXPECT_TRUE(log_dialog_open(*chinese)) << "see " << artifact("status-page-failed-zh.png");
  EXPECT_GT(chinese->distinct_colours, 100u);
  // Dismissed: the status line and the retry button in Chinese.
  ASSERT_TRUE(user_input({"key", "Escape"}));
  auto chinese_dismissed = wait_for_screen(artifact("status-page-failed-zh-dismissed.png"), retry_offered);
  ASSERT_TRUE(chinese_dismissed);
  EXPECT_TRUE(retry_offered(*chinese_dismissed)) << "see " << artifact("status-page-failed-zh-dismissed.png");
  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
  EXPECT_EQ(lines_starting(log(), "webview: "), std::vector<std::string>{}) << host_output();
}

// The start-up log is made to be pasted into a report: what the user copies from the dialog holds
// none of the secrets Node printed of the runtime's configuration and failures (the stand-in's
// print-config switch), and keeps what tells why the start failed.
TEST_F(StatusPageWindowTest, TheLogAUserCopiesFromTheProgramHoldsNoneOfTheSecretsTheRuntimePrinted) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  auto env = host_env();
  set_environment_variable(env, "ZELK_STANDIN_MODE", "print-config");
  auto child = testing::spawn_with_output_in({BRENVO_EXE}, env, root() / "host.log");
  ASSERT_TRUE(child) << child.error().text();
  host_ = std::move(*child);
  ASSERT_TRUE(wait_for_log([](const std::string& line) { return line.starts_with("Zelk startup: "); }))
      << host_output() << log_text();
  auto failed = wait_for_screen(artifact("status-page-printed-config.png"), log_dialog_open);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(log_dialog_open(*failed)) << "see " << artifact("status-page-printed-config.png");

  // Select all and copy, as a user about to paste it would; then what the clipboard holds.
  std::string pasted;
  ASSERT_TRUE(wait_until([&] {
    if (!user_input({"key", "Control_L+a"}) || !user_input({"key", "Control_L+c"})) return false;
    auto read = run_captured(SpawnOptions{{BRENVO_X11_CLIPBOARD}, display_env()}, std::chrono::seconds(60));
    pasted = read && read->status.success() ? read->out : "";
    return pasted.find("spawnargs") != std::string::npos;
  })) << host_output() << pasted;

  const std::vector<std::string> secrets = {"sk-standin-config-A-0001", "sk-standin-config-B-0002",
                                            "sk-standin-config-T-0003", "sk-standin-spawn-K-0004",
                                            "sk-standin-exec-K-0005",   "PRIVATE KEY"};
  const std::string runtime_log = read(app_data_dir() / "logs" / "zelk.log");
  for (const std::string& secret : secrets) {
    EXPECT_NE(runtime_log.find(secret), std::string::npos) << "the runtime did not print " << secret;
    EXPECT_EQ(pasted.find(secret), std::string::npos) << secret << " in\n" << pasted;
    EXPECT_EQ(read(data_home() / "com.brenvo.app" / "logs" / "desktop.log").find(secret), std::string::npos) << secret;
  }
  for (const std::string line : {"max_tokens: 512,", "spawnargs: [ '--port', '8080', '--api-key', '<redacted>' ]",
                                 "Error: spawn /nonexistent/zelk-plugin-server ENOENT"}) {
    EXPECT_NE(pasted.find(line), std::string::npos) << line << " missing in\n" << pasted;
  }
  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
}

constexpr std::string_view kStatusPageUrl = "brenvo://localhost/index.html";

std::string served_policy() {
  auto context = config::app_context(config::embedded_status_page_assets());
  return config::serve_app_request(context, "/index.html").content_security_policy.value_or("(none)");
}

TEST_F(StatusPageWindowTest, ThePolicyKeepsAnInlineScriptFromRunningWhileThePageScriptsRun) {
  struct Case {
    std::vector<std::string> switches;
    bool inline_runs;
  };
  // The second case is the control: the same document without its header runs the script.
  const Case cases[] = {{{"--inline-script"}, false}, {{"--inline-script", "--no-policy"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.switches));
    ASSERT_NO_FATAL_FAILURE(start_display());
    std::vector<std::string> argv{BRENVO_STATUS_PROBE};
    argv.insert(argv.end(), c.switches.begin(), c.switches.end());
    ASSERT_NO_FATAL_FAILURE(start_host(argv));

    std::string asked = fmt::format("probe: zelk_status from {}: admitted", kStatusPageUrl);
    ASSERT_TRUE(wait_for_log_line(asked)) << host_output() << log_text();
    auto lines = log();
    std::vector<std::string> until(lines.begin(), std::find(lines.begin(), lines.end(), asked));
    EXPECT_EQ(lines_starting(until, "probe: served "),
              std::vector<std::string>{fmt::format("probe: served /index.html with policy {}", served_policy())});
    // Inline scripts run while the document is parsed, before any module script, so by the time
    // the page's module asked for the status an inline script that ran has been heard from.
    std::vector<std::string> inline_heard{
        fmt::format("probe: record_client_error from {}: admitted", kStatusPageUrl), "webview: an inline script ran"};
    if (c.inline_runs) {
      expect_in_order(until, inline_heard);
    } else {
      EXPECT_TRUE(lines_starting(until, "webview: ").empty()) << log_text();
      EXPECT_TRUE(lines_starting(until, "probe: record_client_error").empty()) << log_text();
    }
    // The page's module ran: the status page's own calls, each admitted.
    expect_in_order(lines, {fmt::format("probe: startup_locale from {}: admitted", kStatusPageUrl),
                            fmt::format("probe: plugin:event|listen from {}: admitted", kStatusPageUrl), asked});

    if (!c.inline_runs) {
      // And it shows the failed start-up with its log.
      auto shot = wait_for_screen(artifact("status-page-probe-failed.png"), log_dialog_open);
      ASSERT_TRUE(shot);
      EXPECT_TRUE(log_dialog_open(*shot)) << "see " << artifact("status-page-probe-failed.png");
    }
    ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
    EXPECT_EQ(lines_starting(log(), "probe: record_client_error").size(), c.inline_runs ? 1u : 0u) << log_text();
    host_.reset();
    stop_display();
    std::filesystem::remove_all(data_home());
  }
}

// The runtime's page gets the page API while a hostile script of its own lies in wait for the
// secret; a frame and a script of another loopback port inside it reach neither the API nor its
// message handler, and the page of that port, once in the window, gets no API at all. When the
// runtime's origin is revoked, its port hears nothing more, whatever name, frame, redirect or
// subresource a later page uses for it.
TEST_F(StatusPageWindowTest, ThePageApiReachesOnlyTheRuntimesOwnPageAndARevokedPortHearsNothingMore) {
  ASSERT_NO_FATAL_FAILURE(start_display());
  ASSERT_NO_FATAL_FAILURE(start_host({BRENVO_STATUS_PROBE, "--origins"}));
  ASSERT_TRUE(wait_for_log_line("probe: later runtime got /after")) << host_output() << log_text();
  auto lines = log();

  // The runtime's origin, from the page that the access decisions name.
  std::string runtime_page;
  for (const auto& line : lines) {
    auto from = line.find(" from http://127.0.0.1:");
    if (from != std::string::npos) runtime_page = line.substr(from + 6, line.find(": ", from + 6) - from - 6);
  }
  ASSERT_FALSE(runtime_page.empty()) << log_text();

  expect_in_order(lines, {
                             // The runtime's place, where the host navigated the window: admitted, and
                             // nothing of the secret reached the page's setters or its JSON.
                             "probe: runtime port got /",
                             fmt::format("probe: plugin:event|listen from {}: admitted", runtime_page),
                             fmt::format("probe: zelk_status from {}: admitted", runtime_page),
                             fmt::format("probe: record_client_error from {}: admitted", runtime_page),
                             "webview: runtime page: secret not seen",
                             // A frame of another port inside it: no API, no handler, no way to the top's.
                             "probe: foreign port got /frame",
                             "probe: foreign port got /report?frame api undefined, handler undefined",
                             "probe: foreign port got /report?frame top api out of reach",
                             "probe: foreign port got /report?frame done",
                             // A script of another port that the page loads: no handler.
                             "probe: foreign port got /script.js",
                             "probe: foreign port got /report?script handler undefined",
                             "webview: runtime page: embedded",
                             // The page of that port in the window: no API object at all.
                             "probe: foreign port got /foreign",
                             "probe: foreign port got /report?api undefined, handler undefined",
                             "probe: foreign port got /report?done",
                             "probe: revoked the runtime's origin",
                             "probe: later runtime got /",
                             "probe: later runtime got /report?done",
                             "probe: later runtime got /after",
                         });
  // Nothing but the runtime's page and its own calls was ever admitted, and the frame's calls
  // never reached the log.
  for (const auto& line : lines) {
    if (line.find(": admitted") != std::string::npos && line.find(" from http") != std::string::npos) {
      EXPECT_TRUE(line.find(" from " + runtime_page + ":") != std::string::npos) << line;
    }
  }
  EXPECT_TRUE(lines_starting(lines, "webview: runtime page: the frame got through").empty()) << log_text();
  EXPECT_TRUE(lines_starting(lines, "webview: runtime page: failure").empty()) << log_text();
  EXPECT_TRUE(lines_starting(lines, "probe: foreign port got /report?event").empty()) << log_text();
  // Once revoked, the runtime's port heard nothing under any name, through any redirect.
  auto revoked = std::find(lines.begin(), lines.end(), "probe: revoked the runtime's origin");
  ASSERT_NE(revoked, lines.end());
  EXPECT_TRUE(lines_starting(std::vector<std::string>(revoked, lines.end()), "probe: runtime port got").empty())
      << log_text();
  EXPECT_EQ(lines_starting(lines, "probe: later runtime got /redirect?to=").size(), 3u) << log_text();
  ASSERT_NO_FATAL_FAILURE(close_and_expect_clean_exit());
}

}  // namespace
}  // namespace brenvo
