#pragma once
// The host's one error type and its display texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace brenvo {

// "{message} (os error {code})" for a system error code.
std::string system_error_text(int errno_value);

// An operating-system I/O error: a system error code, or (for errors the host makes itself,
// such as "cannot allocate a temporary file beside {}") a description of its own.
struct IoError {
  std::error_code code;
  std::string description;  // when set, shown instead of the system text

  static IoError from_errno(int errno_value) { return {std::error_code(errno_value, std::system_category()), {}}; }
  static IoError last() ;  // from the current errno
  static IoError custom(std::errc kind, std::string text) { return {std::make_error_code(kind), std::move(text)}; }
  std::string text() const;
};

struct JsonError {
  std::string description;
  std::optional<std::pair<std::size_t, std::size_t>> position;  // line, column (1-based)
  std::string text() const;
};

struct HttpError {
  enum class Kind { Builder, Request, Body, Decode, Redirect, Upgrade, Status };
  Kind kind = Kind::Request;
  std::optional<std::string> url;
  int status = 0;             // for Kind::Status
  std::string reason_phrase;  // for Kind::Status
  std::string text() const;
};

class DesktopError {
 public:
  struct Message { std::string text; };
  struct LlamaOwnerConflict {};
  struct LocalInferenceUnavailable {};
  struct File {
    std::string context;
    std::string path;  // display form
    IoError source;
  };
  struct Json { JsonError error; };
  struct Http { HttpError error; };
  // The system under the host refused, or could not give, what the host itself needs: no runtime,
  // profile or plugin has a part in it.
  struct System { std::string text; };
  using Value = std::variant<Message, LlamaOwnerConflict, LocalInferenceUnavailable, File, Json, Http, System>;

  DesktopError(Value value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  static DesktopError message(std::string text) { return DesktopError(Message{std::move(text)}); }
  static DesktopError llama_owner_conflict() { return DesktopError(LlamaOwnerConflict{}); }
  static DesktopError local_inference_unavailable() { return DesktopError(LocalInferenceUnavailable{}); }
  static DesktopError json(JsonError error) { return DesktopError(Json{std::move(error)}); }
  static DesktopError http(HttpError error) { return DesktopError(Http{std::move(error)}); }
  static DesktopError system(std::string text) { return DesktopError(System{std::move(text)}); }

  const Value& value() const { return value_; }
  template <class Case>
  bool is() const { return std::holds_alternative<Case>(value_); }

  // The display text: what pages, logs and bridge replies show.
  std::string text() const;

 private:
  Value value_;
};

template <class T>
using Result = std::expected<T, DesktopError>;
using VoidResult = std::expected<void, DesktopError>;

inline std::unexpected<DesktopError> fail(DesktopError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<DesktopError> fail_message(std::string text) {
  return std::unexpected(DesktopError::message(std::move(text)));
}

// The display form of a path: its bytes as UTF-8, anything invalid replaced by U+FFFD.
std::string path_display(const std::filesystem::path& path);

// Builds the `File` case: every failure of the host's own file operations goes through it.
DesktopError file_error(std::string_view context, const std::filesystem::path& path, IoError source);
inline DesktopError file_error(std::string_view context, const std::filesystem::path& path, std::error_code code) {
  return file_error(context, path, IoError{code, {}});
}

}  // namespace brenvo
