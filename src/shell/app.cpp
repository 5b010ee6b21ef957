#include "shell/app.hpp"

#include "os/paths.hpp"

namespace brenvo::shell {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string result = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return result;
}

bool AppHandle::emit(std::string_view event, std::string payload_json) const {
  Backend* backend = core_->backend();
  return backend != nullptr && backend->emit(event, std::move(payload_json));
}

std::expected<void, std::string> AppHandle::navigate(std::string_view window, std::string_view url) const {
  Backend* backend = core_->backend();
  if (backend == nullptr) return std::unexpected(std::string("the application shell is not running"));
  return backend->navigate(window, url);
}

bool AppHandle::has_window(std::string_view label) const {
  Backend* backend = core_->backend();
  return backend != nullptr && backend->has_window(label);
}

void AppHandle::request_exit(int code) const {
  if (Backend* backend = core_->backend()) backend->request_exit(code);
}

std::expected<std::filesystem::path, std::string> AppHandle::app_local_data_dir() const { return local_data_dir(); }

}  // namespace brenvo::shell
