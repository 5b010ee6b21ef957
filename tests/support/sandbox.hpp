#pragma once
// A fresh temporary directory per test, removed afterwards, with the environment variables a
// test changes put back as they were.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace brenvo::testing {

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // A death test's child runs the test again and ends without its TearDown: its directory lies
    // inside the one of the test that started it, which goes with that one.
    const char* enclosing = std::getenv(kEnclosing);
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::error_code ec;
    if (enclosing != nullptr && std::filesystem::is_directory(enclosing, ec)) base = enclosing;
    std::string pattern = (base / "brenvo-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    ASSERT_NE(made, nullptr);
    root_ = made;
    set_env(kEnclosing, root_.string());
  }
  void TearDown() override {
    for (auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }

  void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_env_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  static void write(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static constexpr const char* kEnclosing = "BRENVO_TEST_SANDBOX";
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace brenvo::testing
