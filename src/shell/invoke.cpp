/*
 * Routes every page invocation through the access check and then either to the shell's own
 * operations or to the host's dispatcher. It also turns a JSON message posted by the page into a
 * command, arguments and document address once the message's secret matches, and wraps a command's
 * result in the reply the page resolves from. Each refusal in route_invocation becomes an Answer
 * holding an error text, so the caller gets one shape whether the check, the shell or the
 * dispatcher refused.
 */
#include "shell/invoke.hpp"

#include <fmt/format.h>

#include "config/allow_list.hpp"
#include "config/permissions.hpp"
#include "shell/operations.hpp"

namespace brenvo::shell {

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

Answer route_invocation(const AppHandle& app, const CommandAccessCheck& check, const CommandDispatcher& dispatcher,
                        const Invocation& invocation, std::optional<std::string_view> runtime_url,
                        const ShellOperationHandler& shell_operations) {
  // Without a check nothing is admitted: an unchecked shell must not reach a command body.
  auto refused = [](std::string text) { return Answer(InvokeResult(std::unexpected(std::move(text)))); };
  if (!check) return refused(config::command_refusal_text(invocation.command));
  // AccessRequest holds views into the invocation's strings, so the check must not keep them past
  // this call.
  auto admitted = check(AccessRequest{invocation.command, invocation.window, invocation.page_url, runtime_url});
  if (!admitted) return refused(std::move(admitted.error()));
  // The shell's own operations never reach the host's dispatcher.
  if (invocation.command.starts_with(config::kShellCommandPrefix)) {
    return shell_operations ? shell_operations(invocation) : answer_without_shell(invocation);
  }
  // A missing dispatcher and a dispatcher that does not know the command give the page the same
  // text.
  if (!dispatcher) return refused(command_not_found_text(invocation.command));
  auto answer = dispatcher(app, invocation);
  if (!answer) return refused(command_not_found_text(invocation.command));
  return std::move(*answer);
}

namespace {

bool secrets_equal(std::string_view a, std::string_view b) {
  // Compared in full whatever the first difference, so the time taken tells nothing.
  if (a.size() != b.size()) return false;
  // Each differing byte leaves a set bit in diff: 'a' ^ 'c' is 2, so diff stays 0 only when every
  // byte matches.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::expected<PageMessage, PageMessageError> parse_page_message(std::string_view text, std::string_view secret) {
  // Nested past the readers' limit is malformed too: the arguments are copied and dumped, once
  // per level.
  auto parsed = json::parse_lenient(text);
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(PageMessageError{"malformed invocation message", std::nullopt});
  }
  const json::Json& message = *parsed;
  std::optional<std::string> command;
  // Read before the secret is checked so that a refusal can name the command; a command that is
  // not a string counts as unread.
  if (auto it = message.find("command"); it != message.end() && it->is_string()) command = it->get<std::string>();
  auto given = message.find("secret");
  if (given == message.end() || !given->is_string() || !secrets_equal(given->get_ref<const std::string&>(), secret)) {
    // Only the page API's own world knows the secret.
    return std::unexpected(
        PageMessageError{config::command_refusal_text(command.value_or(std::string())), command});
  }
  // Tested after the secret, so a message that lacks a command but carries a wrong secret still
  // gets the refusal text.
  if (!command) return std::unexpected(PageMessageError{"malformed invocation message", std::nullopt});
  auto page = message.find("page");
  if (page == message.end() || !page->is_string()) {
    return std::unexpected(PageMessageError{"malformed invocation message", command});
  }
  PageMessage out{*command, json::Json::object(), page->get<std::string>()};
  // When bytes is present, args is ignored; with neither, the arguments stay an empty object.
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_array()) return std::unexpected(PageMessageError{"malformed invocation message", command});
    BytesPayload payload;
    payload.reserve(bytes->size());
    for (const auto& b : *bytes) {
      // Every element must be an unsigned integer up to 255: 255 passes, while 256, -1 or 1.5
      // refuses the whole message.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        return std::unexpected(PageMessageError{"malformed invocation message", command});
      }
      payload.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    out.args = std::move(payload);
  } else if (auto args = message.find("args"); args != message.end()) {
    out.args = *args;
  }
  return out;
}

std::string reply_envelope(const InvokeResult& result) {
  json::Json reply = json::Json::object();
  if (result) {
    // Parsed without exceptions; result text that is not JSON gives an error reply instead of an
    // envelope the page cannot read.
    json::Json value = json::Json::parse(*result, nullptr, false);
    if (value.is_discarded()) {
      reply["ok"] = false;
      reply["error"] = "the command's result is not valid JSON";
    } else {
      reply["ok"] = true;
      reply["value"] = std::move(value);
    }
  } else {
    reply["ok"] = false;
    reply["error"] = result.error();
  }
  return json::dump_compact(reply);
}

}  // namespace brenvo::shell
