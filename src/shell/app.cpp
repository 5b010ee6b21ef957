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

void AppCore::set_backend(Backend* backend) {
  std::unique_lock lock(backend_mutex_);
  if (backend == nullptr) {
    stage_ = Stage::Ended;
    backend_ = nullptr;
    early_events_.clear();
    backend_changed_.notify_all();
    return;
  }
  backend_ = backend;
  // The kept events go first. Emits that arrive meanwhile are kept too (the stage is still
  // Building), so the order holds; the backend is called without the lock held.
  while (!early_events_.empty()) {
    auto events = std::exchange(early_events_, {});
    lock.unlock();
    for (auto& [name, payload] : events) backend->emit(name, std::move(payload));
    lock.lock();
  }
  stage_ = Stage::Attached;
  backend_changed_.notify_all();
}

Backend* AppCore::backend() {
  std::lock_guard lock(backend_mutex_);
  return stage_ == Stage::Attached ? backend_ : nullptr;
}

Backend* AppCore::wait_for_backend() {
  std::unique_lock lock(backend_mutex_);
  backend_changed_.wait(lock, [this] { return stage_ != Stage::Building; });
  return stage_ == Stage::Attached ? backend_ : nullptr;
}

bool AppCore::emit(std::string_view event, std::string payload_json) {
  Backend* attached = nullptr;
  {
    std::lock_guard lock(backend_mutex_);
    switch (stage_) {
      case Stage::Building:
        early_events_.emplace_back(std::string(event), std::move(payload_json));
        return true;
      case Stage::Ended: return false;
      case Stage::Attached: attached = backend_; break;
    }
  }
  return attached->emit(event, std::move(payload_json));
}

bool AppHandle::emit(std::string_view event, std::string payload_json) const {
  return core_->emit(event, std::move(payload_json));
}

std::expected<void, std::string> AppHandle::navigate(std::string_view window, std::string_view url) const {
  Backend* backend = core_->wait_for_backend();
  if (backend == nullptr) return std::unexpected(std::string("the application shell is not running"));
  return backend->navigate(window, url);
}

bool AppHandle::has_window(std::string_view label) const {
  Backend* backend = core_->wait_for_backend();
  return backend != nullptr && backend->has_window(label);
}

void AppHandle::request_exit(int code) const {
  if (Backend* backend = core_->backend()) backend->request_exit(code);
}

std::expected<std::filesystem::path, std::string> AppHandle::app_local_data_dir() const { return local_data_dir(); }

}  // namespace brenvo::shell
