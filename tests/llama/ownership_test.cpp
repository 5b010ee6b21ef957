// Ownership of llama-server between hosts: the flock on "owner.lock" and the reclaim of lease
// records that name no live server. Two application handles in one process hold the lock
// through two open files, which conflict exactly as two processes do.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "features/local_models/llama_lease.hpp"
#include "features/local_models/state.hpp"
#include "support/recording_backend.hpp"
#include "support/sandbox.hpp"
#include "support/seccomp.hpp"

namespace brenvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A host as far as ownership goes: its own local-models state on a shared data directory.
struct Host {
  Host() {
    recording.app.manage(std::make_shared<RuntimeState>());
    recording.app.manage(models);
  }
  const shell::AppHandle& app() const { return recording.app; }
  bool owns() const { return models->lease_lock.lock()->has_value(); }

  testing::RecordingApp recording;
  std::shared_ptr<LocalModelsState> models = std::make_shared<LocalModelsState>();
};

class OwnershipTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    set_env("XDG_DATA_HOME", (root() / "data").string());
  }
  fs::path service_dir() const { return root() / "data" / "com.brenvo.app" / "services" / "llama"; }
  fs::path lease_file() const { return service_dir() / "process.json"; }
  fs::path owner_lock() const { return service_dir() / "owner.lock"; }
  // A short wait for tests that expect the conflict; the host waits 5 seconds.
  static constexpr auto kShortWait = 100ms;
};

TEST_F(OwnershipTest, theFirstUseCreatesTheServiceDirectoryAndAnEmptyLockAndTakesOwnership) {
  Host host;
  ASSERT_FALSE(fs::exists(service_dir()));
  auto taken = acquire_llama_ownership(host.app(), kShortWait);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_TRUE(host.owns());
  EXPECT_TRUE(fs::is_regular_file(owner_lock()));
  EXPECT_EQ(fs::file_size(owner_lock()), 0u);
  EXPECT_FALSE(fs::exists(lease_file()));
}

TEST_F(OwnershipTest, aSecondHostIsRefusedWhileTheFirstOwnsAndGetsItOnceReleased) {
  Host first, second;
  ASSERT_TRUE(acquire_llama_ownership(first.app(), kShortWait));
  const std::string lease = R"({"note":"the first host's record"})";
  write(lease_file(), lease);

  auto refused = acquire_llama_ownership(second.app(), kShortWait);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<DesktopError::LlamaOwnerConflict>());
  EXPECT_EQ(refused.error().text(), "另一个 llama-server 正在运行，请关闭后再试。");
  EXPECT_FALSE(second.owns());
  // The loser touched nothing.
  EXPECT_EQ(read(lease_file()), lease);
  EXPECT_EQ(fs::file_size(owner_lock()), 0u);

  release_llama_ownership(first.app());
  release_llama_ownership(first.app());  // harmless when repeated
  EXPECT_FALSE(first.owns());
  ASSERT_TRUE(acquire_llama_ownership(second.app(), kShortWait));
  EXPECT_TRUE(second.owns());
  // The record the first host left is not a lease: the new owner removed it.
  EXPECT_FALSE(fs::exists(lease_file()));
  EXPECT_TRUE(fs::exists(owner_lock()));
}

TEST_F(OwnershipTest, anOwnerTakingOwnershipAgainDoesNotLookAtTheLease) {
  Host host;
  ASSERT_TRUE(acquire_llama_ownership(host.app(), kShortWait));
  write(lease_file(), "not even JSON");
  struct stat before {};
  ASSERT_EQ(::stat(owner_lock().c_str(), &before), 0);
  ASSERT_TRUE(acquire_llama_ownership(host.app(), kShortWait));
  EXPECT_EQ(read(lease_file()), "not even JSON");
  struct stat after {};
  ASSERT_EQ(::stat(owner_lock().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(OwnershipTest, recordsThatNameNoLiveServerAreRemovedAndOwnershipTaken) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string exe = (root() / "rt" / "llama-server").string();
  auto lease = [&](std::string pid, std::string started, std::string extra = "") {
    return R"({"schemaVersion":1,"ownerId":"1-2","ownerPid":1,"llamaPid":)" + pid +
           R"(,"processStartedAtUnix":)" + started + R"(,"executable":")" + exe + R"(","modelId":"m")" + extra + "}";
  };
  const Case cases[] = {
      {"empty file", ""},
      {"broken JSON", "{\"schemaVersion\":1,"},
      {"an empty object", "{}"},
      {"start time null", lease("4343", "null", R"(,"createdAtUnix":1)")},
      {"no creation time", lease("4343", "0")},
      {"pid 0", lease("0", "0", R"(,"createdAtUnix":1)")},
      {"pid 1", lease("1", "0", R"(,"createdAtUnix":1)")},
      {"pid -1 as unsigned", lease("4294967295", "0", R"(,"createdAtUnix":1)")},
      {"larger than any record", std::string(1024 * 1024 + 1, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    write(lease_file(), c.text);
    auto taken = acquire_llama_ownership(host.app(), kShortWait);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_FALSE(fs::exists(lease_file()));
  }
}

TEST_F(OwnershipTest, aFifoInPlaceOfTheLeaseIsRemovedWithoutBlocking) {
  Host host;
  fs::create_directories(service_dir());
  ASSERT_EQ(::mkfifo(lease_file().c_str(), 0600), 0);
  auto taken = acquire_llama_ownership(host.app(), kShortWait);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(lease_file())));
}

TEST_F(OwnershipTest, aLeaseOfThisVeryHostIsKept) {
  Host host;
  const std::string own = R"({"schemaVersion":1,"ownerId":")" + host.models->owner_id() +
                          R"(","ownerPid":1,"llamaPid":4294967295,"processStartedAtUnix":0,)"
                          R"("executable":"/nowhere","modelId":"m","createdAtUnix":0})";
  write(lease_file(), own);
  ASSERT_TRUE(acquire_llama_ownership(host.app(), kShortWait));
  EXPECT_EQ(read(lease_file()), own);
}

TEST_F(OwnershipTest, aLeaseThatCannotBeReadIsAnErrorThatKeepsItAndGivesUpTheLock) {
  Host host, other;
  fs::create_directories(lease_file());  // a directory: reading it fails, it is not a record
  auto taken = acquire_llama_ownership(host.app(), kShortWait);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is<DesktopError::File>());
  EXPECT_EQ(taken.error().text(), "read llama process lease (" + lease_file().string() + "): " +
                                      std::string("Is a directory (os error 21)"));
  EXPECT_FALSE(host.owns());
  EXPECT_TRUE(fs::is_directory(lease_file()));
  // The lock was given up with the failure: the lease blocks the next one the same way, not the lock.
  fs::remove(lease_file());
  EXPECT_TRUE(acquire_llama_ownership(other.app(), kShortWait));
}

// What the reclaim of the lease answers in a forked copy of the test that has `call` refused with
// `error`: "" for success, "File: {text}" for a `File` error, the text alone for any other;
// nothing where seccomp filters are not available.
std::optional<std::string> reclaim_with_call_refused(const fs::path& lease, unsigned call, int error) {
  auto answer = testing::answer_in_forked_copy([&] { return testing::refuse_system_call(call, error); },
                                               [&] {
                                                 std::atomic<bool> shutting_down{false};
                                                 auto reclaimed = reclaim_stale_lease(lease, "this host", shutting_down);
                                                 if (reclaimed) return std::string();
                                                 return (reclaimed.error().is<DesktopError::File>() ? "File: " : "") +
                                                        reclaimed.error().text();
                                               });
  if (!answer) return std::nullopt;
  return answer->has_value() ? **answer : answer->error();
}

// A look at the recorded server that fails for another reason than the server's end says nothing
// about it when the looker itself failed (no descriptor or memory left): the server may still
// run, so the reclaim fails and keeps the lease for the next attempt. A look refused as such
// (hidepid, another user's process under a reused pid, a non-dumpable program) is about a
// process the host may not touch, which is never its server: the lease is stale and goes, and
// nothing is stopped.
TEST_F(OwnershipTest, aLookAtTheRecordedServerThatFailsKeepsTheLeaseOnlyWhenTheLookerFailed) {
  struct Case {
    std::string name;
    unsigned call;
    int error;
    bool kept;
  };
  const Case cases[] = {
      {"pidfd_open out of descriptors", SYS_pidfd_open, EMFILE, true},
      {"its executable's link out of memory", SYS_readlinkat, ENOMEM, true},
      {"its executable's link unreadable", SYS_readlinkat, EIO, true},
      {"pidfd_open not permitted", SYS_pidfd_open, EPERM, false},
      {"its executable's link refused", SYS_readlinkat, EACCES, false},
      {"its executable's link not permitted", SYS_readlinkat, EPERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded server: a running process of this user that the lease describes.
    auto server = spawn_process({.argv = {"/bin/sleep", "60"}});
    ASSERT_TRUE(server) << server.error().text();
    LlamaLease lease{1, "1-1", 1, static_cast<std::uint32_t>(server->pid()), 0, canonical_executable("/bin/sleep"),
                     "m", 1};
    const std::string record = render_llama_lease(lease).value();
    write(lease_file(), record);

    auto answer = reclaim_with_call_refused(lease_file(), c.call, c.error);
    if (!answer) GTEST_SKIP() << "seccomp filters are not available";
    if (c.kept) {
      EXPECT_EQ(*answer, "File: read llama process lease (" + lease_file().string() + "): " +
                             system_error_text(c.error));
      EXPECT_EQ(read(lease_file()), record);
    } else {
      EXPECT_EQ(*answer, "");
      EXPECT_FALSE(fs::exists(lease_file()));
    }
    EXPECT_FALSE(server->try_wait()) << "the recorded server was stopped";
    server->kill();
    server->wait();
  }
}

// A lease whose pid another process of this user has taken since is stale by its start time
// alone: the executable of that process is never read, so one that refuses the read (a
// non-dumpable program) cannot block every later start.
TEST_F(OwnershipTest, aLeaseWhosePidNowNamesALaterProcessIsStaleWithoutReadingItsExecutable) {
  auto other = spawn_process({.argv = {"/bin/sleep", "60"}});
  ASSERT_TRUE(other) << other.error().text();
  auto info = find_process(static_cast<std::uint64_t>(other->pid()));
  ASSERT_TRUE(info);
  LlamaLease lease{1, "1-1", 1, static_cast<std::uint32_t>(other->pid()), info->started_at_unix - 100,
                   canonical_executable("/bin/sleep"), "m", 1};
  write(lease_file(), render_llama_lease(lease).value());

  auto answer = reclaim_with_call_refused(lease_file(), SYS_readlinkat, EACCES);
  if (!answer) GTEST_SKIP() << "seccomp filters are not available";
  EXPECT_EQ(*answer, "");
  EXPECT_FALSE(other->try_wait()) << "a process the lease does not describe was stopped";
  EXPECT_FALSE(fs::exists(lease_file()));
  other->kill();
  other->wait();
}

TEST_F(OwnershipTest, aServiceDirectoryThatCannotBeMadeIsAnError) {
  // The data directory would be below a plain file.
  set_env("XDG_DATA_HOME", (root() / "file").string());
  write(root() / "file", "");
  Host host;
  auto taken = acquire_llama_ownership(host.app(), kShortWait);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is<DesktopError::File>());
  EXPECT_TRUE(taken.error().text().starts_with("create llama service directory (")) << taken.error().text();
}

}  // namespace
}  // namespace brenvo
