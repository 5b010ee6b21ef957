// Files that the host reads from its homes may have been replaced by anything that runs as the
// user. A FIFO (or an oversized file) at a record's place must read like a broken record, and
// must never hang the reader: a hang here would hold the locks of every later request.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/commands.hpp"
#include "features/local_models/installation.hpp"
#include "platform/runtime/install.hpp"
#include "platform/runtime/manifest.hpp"
#include "platform/zelk/marketplace.hpp"
#include "platform/zelk/process.hpp"
#include "support/atomic_file.hpp"
#include "support/desktop_log.hpp"
#include "support/sandbox.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;

// Runs `body` on a thread of its own; a hang guard only, far above any real read.
void expect_finishes(const std::string& what, std::function<void()> body) {
  auto done = std::async(std::launch::async, std::move(body));
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " hangs on a FIFO";
    // The thread cannot be stopped; leave the process rather than block in the future's end.
    std::_Exit(1);
  }
  done.get();
}

class HomeFilesTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("ZELK_HOME", home().string());
  }
  fs::path home() const { return root() / "zelk"; }
  // A FIFO at `path`, with its directories made first.
  static void fifo_at(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  // A file one byte over the record limit, sparse so it costs no disk.
  static void oversized_at(const fs::path& path) {
    fs::create_directories(path.parent_path());
    write(path, "");
    fs::resize_file(path, kRecordReadLimit + 1);
  }

  ModelDefinition model() const {
    ModelDefinition definition;
    definition.id = "tiny";
    ModelFile file;
    file.role = "model";
    file.file_name = "tiny.gguf";
    file.size = 3;
    file.sha256 = std::string(64, 'a');
    definition.files.push_back(file);
    return definition;
  }
};

TEST_F(HomeFilesTest, RecordsThatAreFifosOrTooLargeReadAsBroken) {
  for (auto make : {&HomeFilesTest::fifo_at, &HomeFilesTest::oversized_at}) {
    fs::remove_all(home());
    // An installed model whose record is not a file: not installed.
    write(model_dir(home(), "tiny") / "tiny.gguf", "abc");
    make(installation_record_path(home(), "tiny"));
    expect_finishes("the installation record", [&] { EXPECT_FALSE(is_model_installed(home(), model())); });

    make(models_dir(home()) / "brenvo-selection.json");
    expect_finishes("the legacy selection", [&] { EXPECT_EQ(read_legacy_selection_in(home()), std::nullopt); });

    make(home() / "settings.yaml");
    expect_finishes("the settings file", [&] { EXPECT_EQ(read_startup_locale(home() / "settings.yaml"), std::nullopt); });

    // The installed runtime's marker and manifest: the installation counts as broken.
    fs::path runtime = root() / "runtime" / "linux-x64-lite-0";
    fs::remove_all(runtime);
    make(runtime / ".installed.json");
    make(runtime / "manifest.json");
    expect_finishes("the runtime marker", [&] { EXPECT_FALSE(installed_marker_matches(runtime, OuterManifest{})); });
    expect_finishes("the runtime manifest", [&] { EXPECT_FALSE(read_json_file(runtime / "manifest.json")); });
  }
}

TEST_F(HomeFilesTest, AFifoForAProfileFileIsAnErrorOrShownAsUnreadableButNeverWaitedOn) {
  fs::path profile = home() / "profiles" / "brenvo";
  fifo_at(profile / "dirizi.patch.yml");
  expect_finishes("the marketplace patch", [&] {
    auto patched = ensure_marketplace_patch(profile / "dirizi.patch.yml");
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().text(),
              "read Brenvo profile patch (" + (profile / "dirizi.patch.yml").string() + "): not a regular file");
  });
  fifo_at(profile / "dirizi.yml");
  fifo_at(profile / "package.json");
  expect_finishes("the profile diagnostics", [&] {
    std::string shown = append_profile_diagnostics("output");
    EXPECT_NE(shown.find("<cannot read file: not a regular file>"), std::string::npos) << shown;
  });
}

TEST_F(HomeFilesTest, AFifoInPlaceOfTheDesktopLogIsSkipped) {
  fs::path data = root() / "data";
  fifo_at(data / "logs" / "desktop.log");
  expect_finishes("the desktop log", [&] { append_desktop_log_in(data, "desktop", "Brenvo started"); });
  struct stat info {};
  ASSERT_EQ(::stat((data / "logs" / "desktop.log").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
}  // namespace brenvo
