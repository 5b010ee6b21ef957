#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

// The generator runs as a child process on data written into a fresh temporary directory.

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AllowListGenerator : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "allow-list-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    data_ = json::parse(read_file(BRENVO_PERMISSIONS_DATA));
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    int status;
    std::string out;
    std::string err;
  };

  Run run(const std::string& text) {
    auto input = dir_ / "permissions.json";
    std::ofstream(input, std::ios::binary) << text;
    auto quote = [](const fs::path& p) { return "'" + p.string() + "'"; };
    std::string command = quote(BRENVO_ALLOW_LIST_GENERATOR) + " " + quote(input) + " " +
                          quote(dir_ / "out.cpp") + " >" + quote(dir_ / "stdout") + " 2>" + quote(dir_ / "stderr");
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir_ / "stdout"), read_file(dir_ / "stderr")};
  }

  fs::path dir_;
  json data_;
};

TEST_F(AllowListGenerator, resolvesTheHostsDataIntoNinetyNineCommands) {
  auto result = run(data_.dump());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "allow-list: 11 manifests, 340 permissions, 99 allowed and 0 denied commands\n");
  EXPECT_NE(read_file(dir_ / "out.cpp").find("{\"zelk_status\"sv, kRules}"), std::string::npos);
}

TEST_F(AllowListGenerator, refusesDataThatWouldSilentlyChangeTheGrant) {
  struct Case {
    std::string name;
    std::function<std::string(json&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {"repeated manifest",
       [](json& d) {
         std::string text = d.dump();
         auto at = text.find("\"core:path\":");
         return text.insert(at, "\"core:path\":{\"group\":\"path\",\"commands\":[]},");
       },
       "repeated key: core:path"},
      {"misspelt member",
       [](json& d) {
         d["manifests"]["core:event"]["comands"] = json::array();
         return d.dump();
       },
       "manifest core:event: unknown member comands"},
      {"default set names an undefined operation",
       [](json& d) {
         d["manifests"]["core:event"]["default"].push_back("allow-emit-everywhere");
         return d.dump();
       },
       "manifest core:event: default set names unknown permission allow-emit-everywhere"},
      {"core default set misses a group",
       [](json& d) {
         d["manifests"]["core"]["default"].erase(8);
         return d.dump();
       },
       "the core default set must name each group's default set once: tray"},
      {"grant names an unknown permission",
       [](json& d) {
         d["capability"]["permissions"].push_back({{"manifest", "__app__"}, {"permission", "allow-everything"}});
         return d.dump();
       },
       "unknown permission allow-everything in manifest __app__"},
      {"shell support for an operation that is not admitted",
       [](json& d) {
         d["shell_support"]["core:window"].push_back("close");
         return d.dump();
       },
       "shell_support core:window: close is not an admitted operation"},
      {"command name that is no identifier",
       [](json& d) {
         d["manifests"]["core:event"]["commands"].push_back("emit-all");
         return d.dump();
       },
       "manifest core:event: bad command name emit-all"},
      {"other shell prefix",
       [](json& d) {
         d["shell_command_prefix"] = "shell:";
         return d.dump();
       },
       "shell_command_prefix must be the shell prefix the host uses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json copy = data_;
    auto result = run(c.edit(copy));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

}  // namespace
