/*
 * Turns each of the host's error kinds into display text. System codes become the OS message
 * followed by the numeric code, HTTP errors become a fixed phrase per kind, and DesktopError
 * dispatches on whichever variant case it holds.
 */
#include "support/error.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "support/utf8.hpp"

namespace brenvo {

std::string system_error_text(int errno_value) {
  std::string message = std::system_category().message(errno_value);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return fmt::format("{} (os error {})", message, errno_value);
}

// Reads errno at the moment of the call, so it must run before any other call can overwrite errno.
IoError IoError::last() { return from_errno(errno); }

std::string IoError::text() const {
  // A custom description always wins over the code; codes outside the system and generic
  // categories use their category's own message, without the os-error suffix.
  if (!description.empty()) return description;
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return system_error_text(code.value());
  }
  return code.message();
}

std::string JsonError::text() const {
  if (!position) return description;
  return fmt::format("{} at line {} column {}", description, position->first, position->second);
}

std::string HttpError::text() const {
  std::string base;
  switch (kind) {
    case Kind::Builder: base = "builder error"; break;
    case Kind::Request: base = "error sending request"; break;
    case Kind::Body: base = "request or response body error"; break;
    case Kind::Decode: base = "error decoding response body"; break;
    case Kind::Redirect: base = "error following redirect"; break;
    case Kind::Upgrade: base = "error upgrading connection"; break;
    case Kind::Status:
      // Statuses 400–499 read as client errors and every other status as a server error; for
      // example, 503 with "Service Unavailable" gives "HTTP status server error (503 Service
      // Unavailable)".
      base = fmt::format("{} ({} {})", status >= 400 && status < 500 ? "HTTP status client error" : "HTTP status server error",
                         status, reason_phrase);
      break;
  }
  if (url) base += fmt::format(" for url ({})", *url);
  return base;
}

std::string DesktopError::text() const {
  // There is one overload per variant case; File puts its IoError text after the context and
  // display path, as in "{context} ({path}): No such file or directory (os error 2)".
  struct Visitor {
    std::string operator()(const Message& m) const { return m.text; }
    std::string operator()(const LlamaOwnerConflict&) const { return "另一个 llama-server 正在运行，请关闭后再试。"; }
    std::string operator()(const LocalInferenceUnavailable&) const { return "精简版不包含本地模型服务。"; }
    std::string operator()(const File& f) const { return fmt::format("{} ({}): {}", f.context, f.path, f.source.text()); }
    std::string operator()(const Json& j) const { return j.error.text(); }
    std::string operator()(const Http& h) const { return h.error.text(); }
    std::string operator()(const System& s) const { return s.text; }
  };
  return std::visit(Visitor{}, value_);
}

std::string path_display(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

DesktopError file_error(std::string_view context, const std::filesystem::path& path, IoError source) {
  return DesktopError(DesktopError::File{std::string(context), path_display(path), std::move(source)});
}

}  // namespace brenvo
