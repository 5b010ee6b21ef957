// The page commands through the dispatcher: answers, argument errors, the settings file, the
// client error log and the external-link paths.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "lib.hpp"
#include "platform/zelk/state.hpp"
#include "shell/log_lines.hpp"
#include "support/answers.hpp"
#include "support/known_secrets.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

using json::Json;

// Each test gets its own sandbox root and a recording app whose state holders are registered. It
// also gets services whose opener records each URL it is asked to open, so a test can check both
// what reached the opener and, through `opener_failure`, the error path.
class CommandsTest : public testing::Sandbox {
 protected:
  // The sandbox is set up before its `root()` is used for the paths below.
  void SetUp() override {
    Sandbox::SetUp();
    // Points the desktop log under `root()/data`, which `log()` reads back line by line.
    set_env("XDG_DATA_HOME", (root() / "data").string());
    // Settings such as `settings.yaml` are looked up under this directory, as `StartupLocaleTest`
    // shows.
    set_env("ZELK_HOME", (root() / "zelk").string());
    // Without these holders, state-backed commands answer with a "state not managed" error, as
    // `StatusCommandNeedsTheRegisteredHolder` shows.
    register_state_holders(rec.app);
  }

  // Sends one invocation from window "main" through `dispatch_command`. The page defaults to the
  // app's own index page and the arguments default to an empty object. `testing::answered` yields
  // nullopt when the dispatcher does not claim the command, and otherwise its result.
  std::optional<shell::InvokeResult> call(const std::string& command,
                                          std::variant<Json, shell::BytesPayload> args = Json::object(),
                                          std::string page = "brenvo://localhost/index.html") {
    return testing::answered(
        dispatch_command(rec.app, shell::Invocation{command, "main", std::move(page), std::move(args)}, services));
  }
  // The lines written to the desktop log so far, in the order they were written.
  std::vector<std::string> log() const { return testing::desktop_log_lines(root() / "data"); }

  testing::RecordingApp rec;
  std::vector<std::string> opened;
  // When set, the opener still records the URL first and then fails with this error.
  std::optional<IoError> opener_failure;
  CommandServices services{[this](const std::string& url) -> std::expected<void, IoError> {
    opened.push_back(url);
    if (opener_failure) return std::unexpected(*opener_failure);
    return {};
  }};
};

// The runtime's page credential goes to the page of the runtime the window shows, and to no other
// page: not the status page, not another port or name of this machine, not while none is shown.
TEST_F(CommandsTest, ThePageTokenGoesOnlyToThePageOfTheShownRuntime) {
  // A 64-character credential, so an answer that returns it is easy to tell from a refusal.
  const std::string token(64, 'e');
  // Every refused page gets this one error text, whatever the reason for the refusal.
  const auto refused = shell::InvokeResult(
      std::unexpected(std::string("the page token is only for the page of the runtime that the window shows")));
  // Before any runtime is shown, even the runtime's own origin is refused.
  EXPECT_EQ(call("zelk_page_token", Json::object(), "http://127.0.0.1:4321/"), refused);
  *rec.app.state<ZelkState>().shown.lock() = ShownRuntime{1, "http://127.0.0.1:4321", {}, 0, token};
  // Any path, query or fragment on the shown origin gets the token, encoded as a JSON string.
  for (std::string page : {"http://127.0.0.1:4321/", "http://127.0.0.1:4321/chat?x=1#y"}) {
    EXPECT_EQ(call("zelk_page_token", Json::object(), page), shell::InvokeResult(Json(token).dump())) << page;
  }
  // The status page, another port, the name `localhost` instead of the address, user info in the
  // URL, https, an empty page and an unparseable page are each refused.
  for (std::string page : {"brenvo://localhost/index.html", "http://127.0.0.1:4322/", "http://localhost:4321/",
                           "http://x@127.0.0.1:4321/", "https://127.0.0.1:4321/", "", "not a page"}) {
    EXPECT_EQ(call("zelk_page_token", Json::object(), page), refused) << page;
  }
  // Clearing the shown runtime withdraws the token again, even from the origin that just received
  // it.
  rec.app.state<ZelkState>().shown.lock()->reset();
  EXPECT_EQ(call("zelk_page_token", Json::object(), "http://127.0.0.1:4321/"), refused);
}

// The dispatcher claims only its own names, matched exactly.
TEST_F(CommandsTest, AnswersOnlyItsOwnCommandsByExactName) {
  // Case, a trailing space, the empty name, a plugin command and an unlisted name each give
  // nullopt. That lets routing answer such names itself.
  for (std::string name : {"Zelk_status", "zelk_status ", "", "plugin:event|listen", "stop_zelk"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  // With nothing started yet, the status holder reports "preparing".
  EXPECT_EQ(call("zelk_status"), shell::InvokeResult(R"({"state":"preparing","message":null,"url":null})"));
  EXPECT_EQ(call("startup_locale"), shell::InvokeResult("null"));
  // Keys the command does not read, such as `extra`, are ignored.
  EXPECT_EQ(call("record_client_error", Json{{"message", "hi"}, {"extra", 1}}), shell::InvokeResult("null"));
  EXPECT_EQ(call("open_external_url", Json{{"url", "https://example.com/"}}), shell::InvokeResult("null"));
  // `recover_failed_plugin` is claimed but answers with an error in this fresh state. The test
  // checks only that the error text is not empty.
  auto recovery = call("recover_failed_plugin");
  ASSERT_TRUE(recovery.has_value());
  EXPECT_FALSE(recovery->has_value());
  EXPECT_FALSE(recovery->error().empty());
  // Commands without page arguments do not look at them, raw bytes included.
  EXPECT_EQ(call("zelk_status", shell::BytesPayload{1, 2}), call("zelk_status"));
}

// Each case is answered with an error that names both the argument and the command. Afterwards the
// opener and the log are both still empty, which shows that no command body ran.
TEST_F(CommandsTest, RejectsMissingAndMistypedArgumentsBeforeAnyBody) {
  struct Case {
    std::string command;
    std::variant<Json, shell::BytesPayload> args;
    std::string error;
  };
  // Covers a missing key, a key whose case differs, wrong JSON types, a bytes payload where a
  // value is needed, and an array sent where an object of arguments is expected.
  const Case cases[] = {
      {"open_external_url", Json::object(),
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {"open_external_url", Json{{"URL", "https://example.com/"}},
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {"open_external_url", Json{{"url", 5}},
       "invalid args `url` for command `open_external_url`: invalid type: integer `5`, expected a string"},
      {"open_external_url", Json{{"url", nullptr}},
       "invalid args `url` for command `open_external_url`: invalid type: null, expected a string"},
      {"open_external_url", shell::BytesPayload{'h', 't'},
       "invalid args `url` for command `open_external_url`: command open_external_url expected a value for key url "
       "but the IPC call used a bytes payload"},
      {"record_client_error", Json::array({"message"}),
       "invalid args `message` for command `record_client_error`: command record_client_error missing required key "
       "message"},
      {"record_client_error", Json{{"message", Json::array({"a"})}},
       "invalid args `message` for command `record_client_error`: invalid type: sequence, expected a string"},
      {"record_client_error", Json{{"message", Json{{"text", "a"}}}},
       "invalid args `message` for command `record_client_error`: invalid type: map, expected a string"},
      {"record_client_error", Json{{"message", true}},
       "invalid args `message` for command `record_client_error`: invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), shell::InvokeResult(std::unexpected(c.error)));
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(log().empty());
}

// A bare app without registered holders still claims `zelk_status` by name. It answers with the
// missing-state error rather than nullopt.
TEST_F(CommandsTest, StatusCommandNeedsTheRegisteredHolder) {
  testing::RecordingApp bare;
  auto answer = testing::answered(dispatch_command(
      bare.app, shell::Invocation{"zelk_status", "main", "brenvo://localhost/", Json::object()}, services));
  EXPECT_EQ(answer, shell::InvokeResult(std::unexpected(std::string(
                        "state not managed for field `state` on command `zelk_status`"))));
}

// The start-up that a restart begins waits here for good, so it never reaches a later test's
// files when the whole suite runs in one process.
EmbeddedRuntime runtime_that_never_arrives() {
  // Sleeps in a loop forever, so any start-up that asks for the runtime archive never gets one.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A start-up is stood in for by holding `startup_lifecycle` for the whole test. `restart_zelk`
// must still answer at once rather than wait for that lock.
TEST_F(CommandsTest, RestartAnswersAtOnceWhileAStartUpHoldsTheLifecycleLock) {
  // Any start-up that the restart launches blocks inside this source and never touches the sandbox
  // files.
  set_runtime_archive_source(runtime_that_never_arrives);
  auto& state = rec.app.state<ZelkState>();
  // Puts the state in "failed". This emits the first of the two `zelk-status` events checked
  // below.
  set_status(state, rec.app, ZelkStatus{"failed", "boom", {}, {}, "log"});
  auto running_startup = state.startup_lifecycle.lock();
  auto answer = call("restart_zelk");
  // The answer is the status after the restart: back to "preparing" with its message and URL
  // cleared.
  EXPECT_EQ(answer, shell::InvokeResult(R"({"state":"preparing","message":null,"url":null})"));
  auto events = rec.backend.payloads("zelk-status");
  // The first event is the "failed" status from `set_status`, and the second is the "preparing"
  // status from the restart.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"state":"preparing","message":null,"url":null})");
  EXPECT_TRUE(log().empty());
}

// The limit counts characters (code points), not bytes. For example, 8200 two-byte "é" are cut to
// 8192 "é", which is 16384 bytes. 8193 four-byte emoji become 8192 emoji. Exactly 8192 three-byte
// "€" stay whole.
TEST_F(CommandsTest, RecordClientErrorKeepsTheFirst8192Characters) {
  auto repeat = [](std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string message;
    std::string logged;
  };
  // The last two cases show that an empty report still gives a line, and that CR and LF are each
  // replaced by one space: "line\r\nbreak" becomes "line  break".
  const Case cases[] = {
      {repeat("é", 8200), repeat("é", 8192)},
      {repeat("😀", 8193), repeat("😀", 8192)},
      {repeat("€", 8192), repeat("€", 8192)},
      {"x" + repeat("a", 8191), "x" + repeat("a", 8191)},
      {"", ""},
      {"line\r\nbreak", "line  break"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("record_client_error", Json{{"message", c.message}}), shell::InvokeResult("null"));
  auto lines = log();
  // One log line per report, empty reports included, in the order they were sent.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "webview: " + cases[i].logged) << i;
}

// A page (the runtime's own included) may report an error that quotes a secret the host handed to
// the runtime; the log never shows it, nor a piece of it where the report is cut.
TEST_F(CommandsTest, RecordClientErrorNeverLogsASecretHandedToAChild) {
  // A 64-character secret registered through `remember_secret`.
  const std::string secret = std::string(60, 'c') + "0123";
  remember_secret(secret);
  const std::string whole = "token " + secret + " leaked";
  // The secret begins at character 8162, so only its first 30 characters lie before the 8192 cut.
  // The expected line keeps " after", so the secret is replaced before the report is cut and no
  // 30-character piece of it survives.
  const std::string across_the_cut = std::string(8192 - 30, 'x') + secret + " after";
  EXPECT_EQ(call("record_client_error", Json{{"message", whole}}), shell::InvokeResult("null"));
  EXPECT_EQ(call("record_client_error", Json{{"message", across_the_cut}}), shell::InvokeResult("null"));
  EXPECT_EQ(log(), (std::vector<std::string>{"webview: token <redacted> leaked",
                                             "webview: " + std::string(8192 - 30, 'x') + "<redacted> after"}));
}

// Each bad URL is answered with its error and also logged with the prefix "external link: ". The
// opener is never reached for these. An opener failure is logged and answered the same way, with
// the OS error text.
TEST_F(CommandsTest, ExternalLinkFailuresAreLoggedThenAnswered) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"example.com", "invalid external URL: relative URL without a base"},
      {"http://", "invalid external URL: empty host"},
      {"https://example.com:99999/", "invalid external URL: invalid port number"},
      {"mailto:someone@example.com", "only HTTP and HTTPS links can be opened externally"},
      {"file:///etc/passwd", "only HTTP and HTTPS links can be opened externally"},
      {"javascript:alert(1)", "only HTTP and HTTPS links can be opened externally"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("open_external_url", Json{{"url", c.url}}), shell::InvokeResult(std::unexpected(c.error))) << c.url;
  }
  EXPECT_TRUE(opened.empty());
  // The opener now fails with ENOENT, which appears as "No such file or directory (os error 2)".
  opener_failure = IoError::from_errno(ENOENT);
  EXPECT_EQ(call("open_external_url", Json{{"url", "https://example.com/"}}),
            shell::InvokeResult(std::unexpected(std::string(
                "open external URL: No such file or directory (os error 2)"))));
  auto lines = log();
  // One line for each refused URL, in case order, followed by one line for the opener failure.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], "external link: " + cases[i].error);
  EXPECT_EQ(lines.back(), "external link: open external URL: No such file or directory (os error 2)");
}

// The opener receives the URL in parsed form, with the scheme and host lowercased and an empty
// path turned into "/". A space is percent-encoded, a non-ASCII host is converted to its ASCII
// form, and http's default port 80 is dropped.
TEST_F(CommandsTest, ExternalLinksOpenInTheirNormalisedForm) {
  struct Case {
    std::string url;
    std::string opened;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"http://example.com/a b", "http://example.com/a%20b"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"http://example.com:80/x?q=1#top", "http://example.com/x?q=1#top"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("open_external_url", Json{{"url", c.url}}), shell::InvokeResult("null"));
  ASSERT_EQ(opened.size(), std::size(cases));
  for (std::size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(opened[i], cases[i].opened);
  EXPECT_TRUE(log().empty());
}

// The desktop's opener, pointed at a recording program through PATH.
TEST_F(CommandsTest, DesktopOpenerPassesTheAddressAsItsOnlyArgument) {
  // The fake `xdg-open` writes its argument count and then each argument, one per line. It writes
  // to a temporary file and renames it, so the `.args` file only ever appears complete.
  auto bin = root() / "bin";
  write(bin / "xdg-open",
        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // Puts the fake program ahead of the system directories in PATH.
  set_env("PATH", ":" + bin.string() + ":/usr/bin:/bin");
  // `CommandServices{}` has no test opener, so the desktop opener found through PATH is used.
  auto answer = testing::answered(dispatch_command(
      rec.app, shell::Invocation{"open_external_url", "main", "brenvo://localhost/", Json{{"url", "HTTP://Example.com/a b;$(x)"}}},
      CommandServices{}));
  // The answer can come before the opener has run, hence the wait of up to 10 seconds for the
  // arguments file below.
  ASSERT_EQ(answer, shell::InvokeResult("null"));
  auto args = bin / "xdg-open.args";
  for (int i = 0; i < 1000 && !std::filesystem::exists(args); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one argument reaches the program: the normalised URL, with `;$(x)` passed through
  // literally rather than run by a shell.
  EXPECT_EQ(read(args), "1\nhttp://example.com/a%20b;$(x)\n");
  EXPECT_TRUE(log().empty());

  // With no `xdg-open` on PATH, the opener fails with ENOENT and the command answers with that
  // error.
  set_env("PATH", (root() / "empty").string());
  EXPECT_EQ(testing::answered(dispatch_command(
                rec.app, shell::Invocation{"open_external_url", "main", "brenvo://localhost/", Json{{"url", "https://example.com/"}}},
                CommandServices{})),
            shell::InvokeResult(std::unexpected(std::string(
                "open external URL: No such file or directory (os error 2)"))));
}

class StartupLocaleTest : public testing::Sandbox {};

// Only a string scalar exactly "zh" or "en" under `locale.preference` counts, whether plain,
// quoted, in flow style or tagged `!!str`. Surrounding keys and a repeated unrelated top-level key
// are tolerated, as is a leading UTF-8 byte-order mark. Other values, duplicate locale or
// preference keys, several documents, broken YAML, non-UTF-8 bytes and UTF-16 all give nullopt.
TEST_F(StartupLocaleTest, ReadsOnlyAnExactSavedPreference) {
  struct Case {
    std::string file;
    std::optional<StartupLocale> expected;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Builds UTF-16LE text from ASCII by following each character with a zero byte, optionally
  // starting with the two marker bytes that `with_bom` names.
  auto utf16le = [](std::string_view ascii, bool with_bom) {
    std::string out = with_bom ? std::string("\xFF\xFE") : std::string();
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  const auto zh = StartupLocale::Zh;
  const auto en = StartupLocale::En;
  const Case cases[] = {
      {"locale:\n  preference: zh\n", zh},
      {"locale:\n  preference: en\n", en},
      {"locale:\n  preference: \"zh\"\n", zh},
      {"locale:\n  preference: 'en'\n", en},
      {"locale: {preference: zh}\n", zh},
      {"locale:\n  preference: !!str zh\n", zh},
      {"theme: dark\nlocale:\n  other: [1, 2]\n  preference: zh\nwindow: {w: 1}\n", zh},
      {"other: 1\nother: 2\nlocale:\n  preference: en\n", en},
      {bom + "locale:\n  preference: zh\n", zh},
      {"locale:\n  preference: ZH\n", std::nullopt},
      {"locale:\n  preference: zh-CN\n", std::nullopt},
      {"locale:\n  preference: \" zh \"\n", std::nullopt},
      {"locale:\n  preference: 1\n", std::nullopt},
      {"locale:\n  preference: ~\n", std::nullopt},
      {"locale:\n  preference: null\n", std::nullopt},
      {"locale:\n  preference:\n", std::nullopt},
      {"locale:\n  other: zh\n", std::nullopt},
      {"locale:\n", std::nullopt},
      {"locale: {}\n", std::nullopt},
      {"theme: dark\n", std::nullopt},
      {"", std::nullopt},
      {"# nothing saved\n", std::nullopt},
      {"preference: zh\n", std::nullopt},
      {"locale: zh\n", std::nullopt},
      {"locale: []\n", std::nullopt},
      {"locale:\n  preference: [zh]\n", std::nullopt},
      {"locale:\n  preference: {value: zh}\n", std::nullopt},
      {"locale:\n  preference: zh\nlocale:\n  preference: zh\n", std::nullopt},
      {"locale:\n  preference: zh\n  preference: zh\n", std::nullopt},
      {"locale:\n  preference: zh\n---\nlocale:\n  preference: en\n", std::nullopt},
      {"- zh\n", std::nullopt},
      {"locale: [unclosed\n", std::nullopt},
      {"locale:\n  preference: zh # \xFF\n", std::nullopt},
      {utf16le("locale:\n  preference: zh\n", true), std::nullopt},
      {utf16le("locale:\n  preference: zh\n", false), std::nullopt},
      // A document that starts with a stray flow entry: yaml-cpp's LoadAll never ends on it.
      {",", std::nullopt},
      {" ,", std::nullopt},
      {"# c\n,", std::nullopt},
      {"a: 1\n---\n,", std::nullopt},
      {"!a ,", std::nullopt},
      {"&a ,", std::nullopt},
      {"locale:\n  preference: zh\n---\n,", std::nullopt},
  };
  // One file is rewritten for every case, so each read sees only that case's text.
  auto file = root() / "settings.yaml";
  for (const auto& c : cases) {
    write(file, c.file);
    EXPECT_EQ(read_startup_locale(file), c.expected) << c.file;
  }
  // A missing file and a directory in the file's place both give nullopt rather than an error.
  EXPECT_EQ(read_startup_locale(root() / "missing.yaml"), std::nullopt);
  std::filesystem::create_directories(root() / "dir.yaml");
  EXPECT_EQ(read_startup_locale(root() / "dir.yaml"), std::nullopt);
}

// ZELK_HOME is set only after the holders are registered, and each call reads the settings file
// again. An absent file answers "null", and each rewrite shows up on the next call as a JSON
// string.
TEST_F(StartupLocaleTest, CommandReadsTheZelkHomeAnewEachTime) {
  testing::RecordingApp rec;
  register_state_holders(rec.app);
  set_env("ZELK_HOME", (root() / "zelk").string());
  auto ask = [&] {
    return testing::answered(
        dispatch_command(rec.app, shell::Invocation{"startup_locale", "main", "brenvo://localhost/", Json::object()}, {}));
  };
  EXPECT_EQ(ask(), shell::InvokeResult("null"));
  write(root() / "zelk" / "settings.yaml", "locale:\n  preference: zh\n");
  EXPECT_EQ(ask(), shell::InvokeResult("\"zh\""));
  write(root() / "zelk" / "settings.yaml", "locale:\n  preference: en\n");
  EXPECT_EQ(ask(), shell::InvokeResult("\"en\""));
}

}  // namespace
}  // namespace brenvo
