#pragma once
// Page invocations: what a page sends, how the shell answers it, and the one path every
// invocation takes before a command body runs (the access check, then the dispatcher).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/app.hpp"
#include "support/json.hpp"

namespace brenvo::shell {

// Raw bytes sent instead of an argument object.
using BytesPayload = std::vector<std::uint8_t>;

struct Invocation {
  std::string command;
  // Who calls. Both come from the shell's own view of the calling webview, never from the message.
  std::string window;
  std::string page_url;
  // The argument object (any JSON value the page sent), or raw bytes.
  std::variant<json::Json, BytesPayload> args = json::Json::object();
};

// A command's answer: its result as JSON text, or an error text with which the page's invoke
// call rejects.
using InvokeResult = std::expected<std::string, std::string>;

// A command whose body must not hold the main thread (it reads a file that anything may have
// filled): the shell runs `body` on a thread of its own and answers the page with its result when
// it ends, while the window goes on.
struct AnswerLater {
  std::function<InvokeResult()> body;
};
// What a command gives the shell: its answer, or the work that gives it.
using Answer = std::variant<InvokeResult, AnswerLater>;

// The host's command dispatcher: nothing when it does not know the command.
using CommandDispatcher = std::function<std::optional<Answer>(const AppHandle&, const Invocation&)>;

struct AccessRequest {
  std::string_view command;
  std::string_view window;
  std::string_view page_url;
  // The address that the host last navigated this window to (the runtime's web interface), or
  // nothing while the host has navigated it nowhere.
  std::optional<std::string_view> runtime_url;
};

// Admits an invocation, or refuses it with the text the page receives.
using CommandAccessCheck = std::function<std::expected<void, std::string>(const AccessRequest&)>;

std::string command_not_found_text(std::string_view command);

// Answers the shell's own operations (commands that start with "plugin:").
using ShellOperationHandler = std::function<InvokeResult(const Invocation&)>;

// Every invocation passes here, on the main thread: the access check first; then a shell
// operation goes to the shell (without one, a known operation is not supported and any other
// "plugin:" command not found), every other command to the dispatcher. A command the dispatcher
// does not know is "Command {} not found".
Answer route_invocation(const AppHandle& app, const CommandAccessCheck& check, const CommandDispatcher& dispatcher,
                        const Invocation& invocation, std::optional<std::string_view> runtime_url,
                        const ShellOperationHandler& shell_operations = {});

// The message the page API's own world posts: the per-process secret, the address of the document
// it runs in ("page"), the command and its arguments (an "args" value, or "bytes" as an array of
// byte values), serialised as JSON.
struct PageMessage {
  std::string command;
  std::variant<json::Json, BytesPayload> args;
  std::string page;
};
// Reads a posted message. Fails with a text for a malformed message or a wrong secret (anything
// but the page API's own world); the command is given back when it could be read.
struct PageMessageError {
  std::string text;
  std::optional<std::string> command;
};
std::expected<PageMessage, PageMessageError> parse_page_message(std::string_view text, std::string_view secret);

// The reply the API object resolves its promise from: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}.
std::string reply_envelope(const InvokeResult& result);

}  // namespace brenvo::shell
