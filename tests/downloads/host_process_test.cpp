// Downloads across host processes, each a real process with the real control bridge: a second
// host asking for a model that another host is downloading, and a host killed mid-download
// whose successor resumes the partial file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "bridge/bridge_client.hpp"
#include "downloads/download_fixture.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// The file is 300,000 bytes. kStallAt is the byte count after which the catalog's Hugging Face URL
// holds its first transfer, so it must match the "stall-after=100000" fault.
constexpr std::uint64_t kSize = 300'000;
constexpr std::uint64_t kStallAt = 100'000;

// A spawned host together with the address and bearer token it prints as the first line of its
// output.
struct HostProcess {
  Child child;
  std::string url;
  std::string token;

  testing::HttpReply post(const std::string& path, const std::string& body) const {
    return testing::http_call(url, {"POST", path, {"Authorization: Bearer " + token}, body});
  }
  Json state() const {
    auto reply = testing::http_call(url, {"GET", "/v1/state", {"Authorization: Bearer " + token}});
    // Any status other than 200 yields a null Json, so callers can index it without a parse
    // failure.
    return reply.status == 200 ? Json::parse(reply.body) : Json();
  }
};

class HostProcessTest : public testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The fake hosts must be running before their URLs and CA certificate can go into the files
    // the host processes read.
    auto started = hosts.start(root() / "hosts");
    ASSERT_EQ(started, "");
    content = testing::test_bytes(kSize, 5);
    hosts.put_file("M.gguf", content);
    // The first transfer from Hugging Face sends 100,000 bytes and then holds the connection.
    write(root() / "catalog.json", testing::catalog_text({{"m",
                                                           {{.source_file_name = "M.gguf",
                                                             .hugging_face = hosts.hf_url("stall-after=100000*1", "M.gguf"),
                                                             .model_scope = hosts.ms_url("-", "M.gguf"),
                                                             .size = kSize,
                                                             .sha256 = testing::sha256_hex(content)}}}}));
    write(root() / "ca.pem", hosts.ca_pem());
  }

  // Every host shares one ZELK_HOME, so they all see the same download directory and must
  // coordinate through it. Each host gets its own numbered output file, and its address is read
  // back from that file.
  HostProcess start_host() {
    auto env = current_environment();
    set_environment_variable(env, "ZELK_HOME", home().string());
    const auto out_path = root() / ("host-" + std::to_string(++hosts_started_) + ".out");
    UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    HostProcess host;
    auto child = spawn_process({.argv = {BRENVO_DOWNLOAD_TEST_HOST, (root() / "catalog.json").string(),
                                         (root() / "ca.pem").string()},
                                .env = env,
                                .output = OutputMode::AppendFd,
                                .output_fd = out.get(),
                                .die_with_host = true});
    EXPECT_TRUE(child) << child.error().text();
    // If the spawn fails, an empty host comes back. The EXPECT above has already recorded the
    // failure.
    if (!child) return host;
    host.child = std::move(*child);
    for (int attempt = 0; attempt < 600; ++attempt) {  // a hang guard, not a timing check
      auto text = read_file(out_path).value_or("");
      // Only a complete, newline-terminated line is parsed, so a half-written first line is never
      // read as JSON.
      if (auto end = text.find('\n'); end != std::string::npos) {
        auto line = Json::parse(text.substr(0, end));
        host.url = line["url"];
        host.token = line["token"];
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(host.url.empty()) << read_file(out_path).value_or("");
    return host;
  }

  std::filesystem::path home() const { return root() / "zelk"; }
  std::filesystem::path partial() const { return model_download_dir(home(), "m") / "model.gguf.part"; }

  // Waits until the partial file holds the bytes sent before the stall.
  void wait_for_stall() const {
    for (int attempt = 0; attempt < 1200; ++attempt) {  // a hang guard, not a timing check
      std::error_code ec;
      // The test waits for exact equality because the stalled connection keeps the file at 100,000
      // bytes. A missing file sets ec, and the size returned then never matches.
      if (std::filesystem::file_size(partial(), ec) == kStallAt) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the partial file never reached " << kStallAt << " bytes";
  }

  static Json model_entry(const HostProcess& host) {
    Json state = host.state();
    // The catalog holds one model, so index 0 is always "m". With no state, the result is null.
    return state.is_object() ? state["models"][0] : Json();
  }
  static Json wait_until_installed(const HostProcess& host) {
    Json entry;
    for (int attempt = 0; attempt < 1200; ++attempt) {  // a hang guard, not a timing check
      entry = model_entry(host);
      // Both flags must be set: installed true and progress "completed".
      if (entry.is_object() && entry["installed"] == true && entry["progress"]["state"] == "completed") break;
      std::this_thread::sleep_for(50ms);
    }
    // The last entry is returned even after the guard runs out, so the caller's assertion shows
    // what the host reported.
    return entry;
  }

  testing::FakeModelHost hosts;
  std::string content;
  int hosts_started_ = 0;
};

TEST_F(HostProcessTest, aSecondHostIsToldTheModelIsDownloadingWhileAnotherHostDownloadsIt) {
  HostProcess first = start_host();
  HostProcess second = start_host();
  auto accepted = first.post("/v1/models/download", R"({"modelId":"m"})");
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, R"({"ok":true})");
  // After this wait, the first host is known to hold the model mid-transfer before the second host
  // asks for it.
  wait_for_stall();

  auto refused = second.post("/v1/models/download", R"({"modelId":"m"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"code":null,"error":"模型 m 已在下载"})");
  // The refused host published nothing and downloads nothing.
  Json entry = model_entry(second);
  EXPECT_EQ(entry["downloading"], false);
  EXPECT_FALSE(entry.contains("progress"));

  // Once the first host has let go of the model, the second one takes it over.
  auto cancelled = first.post("/v1/models/download/cancel", R"({"modelId":"m"})");
  EXPECT_EQ(cancelled.status, 200);
  // The second host's retry has to wait until the first host reports "cancelled". Only then has
  // the first host let go of the model, and before that the retry would be refused again.
  for (int attempt = 0; attempt < 1200 && model_entry(first)["progress"]["state"] != "cancelled"; ++attempt) {
    std::this_thread::sleep_for(50ms);  // a hang guard, not a timing check
  }
  EXPECT_EQ(model_entry(first)["progress"]["state"], "cancelled");
  EXPECT_EQ(second.post("/v1/models/download", R"({"modelId":"m"})").status, 202);
  EXPECT_EQ(wait_until_installed(second)["installed"], true);
  EXPECT_EQ(Sandbox::read(model_dir(home(), "m") / "model.gguf"), content);
}

TEST_F(HostProcessTest, aHostKilledMidDownloadIsResumedByTheNextOneWithOnlyTheMissingBytes) {
  HostProcess first = start_host();
  ASSERT_EQ(first.post("/v1/models/download", R"({"modelId":"m"})").status, 202);
  wait_for_stall();
  // SIGKILL gives the host no chance to clean up. The partial file and its marker remain exactly
  // as the transfer left them.
  ASSERT_TRUE(first.child.signal(SIGKILL));
  EXPECT_EQ(first.child.wait().signal, SIGKILL);

  // Nothing unverified was installed; the partial file and its marker wait.
  EXPECT_FALSE(std::filesystem::exists(model_dir(home(), "m") / "model.gguf"));
  EXPECT_FALSE(std::filesystem::exists(installation_record_path(home(), "m")));
  // The partial file still holds exactly the bytes written before the stall, and the next host
  // resumes from this offset.
  EXPECT_EQ(std::filesystem::file_size(partial()), kStallAt);

  HostProcess next = start_host();
  EXPECT_EQ(next.post("/v1/models/download", R"({"modelId":"m"})").status, 202);
  Json entry = wait_until_installed(next);
  EXPECT_EQ(entry["installed"], true);
  EXPECT_EQ(entry["progress"], Json::parse(R"({"downloadedBytes":300000,"modelId":"m","state":"completed",)"
                                           R"("totalBytes":300000,"verifiedBytes":300000})"));
  EXPECT_EQ(Sandbox::read(model_dir(home(), "m") / "model.gguf"), content);

  // Four requests are expected. The first host makes a Hugging Face redirect and gets a 200 that
  // stops at the stall. The next host then makes a ranged redirect and gets a 206 from byte
  // 100,000.
  auto log = hosts.wait_for_requests(4);
  std::vector<std::string> briefs;
  for (const auto& request : log) briefs.push_back(request.brief());
  EXPECT_EQ(briefs, (std::vector<std::string>{"hf 302 -", "hf-storage 200 -", "hf 302 bytes=100000-",
                                              "hf-storage 206 bytes=100000-"}));
  // The size is checked before log[1] and log[3] are indexed. Together those two cover 100,000 +
  // 200,000 = kSize bytes, so nothing was fetched twice.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].bytes, kStallAt);
  EXPECT_EQ(log[3].bytes, kSize - kStallAt);
}

}  // namespace
}  // namespace brenvo
