// Commands that answer later, on the headless shell: their bodies run on threads of their own
// while the loop goes on, their answers reach the page that asked, a bounded number wait at once,
// and an answer that comes after the shell has ended reaches nobody.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/headless/headless_shell.hpp"
#include "shell/shell_core.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPage = "brenvo://localhost/index.html";

class AnswerLaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Hooks hooks;
    // The bodies may outlive the test by the moment they take to return: they share the gate.
    hooks.dispatcher = [gate = gate_](const shell::AppHandle&, const shell::Invocation& call) -> std::optional<shell::Answer> {
      if (call.command == "now") return shell::InvokeResult("1");
      if (call.command != "later") return std::nullopt;
      return shell::AnswerLater{[gate]() -> shell::InvokeResult {
        std::unique_lock lock(gate->mutex);
        ++gate->started;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released; });
        return std::string("\"done\"");
      }};
    };
    shell::ShellContext context;
    context.windows.push_back(shell::WindowConfig{});
    context.check_access = [](const shell::AccessRequest&) -> std::expected<void, std::string> { return {}; };
    auto built = shell::build_application(handle_, std::move(hooks), std::move(context));
    ASSERT_TRUE(built) << built.error();
    application_ = std::move(*built);
    loop_ = std::thread([this] { application_->run(nullptr); });
    app_ = shell::headless::wait_for_app(60s);
    ASSERT_TRUE(app_);
  }
  void TearDown() override {
    release();
    handle_.request_exit(0);
    if (loop_.joinable()) loop_.join();
  }

  std::future<shell::InvokeResult> ask_later() {
    return std::async(std::launch::async, [this] { return app_->invoke("main", kPage, "later"); });
  }
  // Waits until `count` bodies have started (each holds until released).
  void wait_for_started(int count) {
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait(lock, [&] { return gate_->started >= count; });
  }
  void release() {
    std::lock_guard lock(gate_->mutex);
    gate_->released = true;
    gate_->changed.notify_all();
  }

  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool released = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  shell::AppHandle handle_;
  std::unique_ptr<shell::Application> application_;
  std::thread loop_;
  std::shared_ptr<shell::headless::HeadlessApp> app_;
};

TEST_F(AnswerLaterTest, TheLoopAnswersOthersWhileABodyRunsAndItsAnswerComesWhenItEnds) {
  auto later = ask_later();
  wait_for_started(1);
  EXPECT_EQ(app_->invoke("main", kPage, "now"), shell::InvokeResult("1"));
  EXPECT_EQ(later.wait_for(0s), std::future_status::timeout);
  release();
  EXPECT_EQ(later.get(), shell::InvokeResult("\"done\""));
}

TEST_F(AnswerLaterTest, OneMoreThanTheWaitingLimitIsRefusedAtOnce) {
  std::vector<std::future<shell::InvokeResult>> waiting;
  for (std::size_t i = 0; i < shell::ShellCore::kWaitingAnswersLimit; ++i) waiting.push_back(ask_later());
  wait_for_started(static_cast<int>(shell::ShellCore::kWaitingAnswersLimit));
  EXPECT_EQ(app_->invoke("main", kPage, "later"),
            shell::InvokeResult(std::unexpected(std::string("too many invocations are waiting for their answers"))));
  release();
  for (auto& answer : waiting) EXPECT_EQ(answer.get(), shell::InvokeResult("\"done\""));
  // The places are free again.
  EXPECT_EQ(app_->invoke("main", kPage, "later"), shell::InvokeResult("\"done\""));
}

TEST_F(AnswerLaterTest, AnAnswerStillBeingWorkedOutWhenTheShellEndsReachesNobody) {
  auto later = ask_later();
  wait_for_started(1);
  handle_.request_exit(0);
  loop_.join();
  EXPECT_EQ(later.get(), shell::InvokeResult(std::unexpected(std::string("the application has exited"))));
  // The body ends after its shell: its answer finds no backend and goes nowhere.
  release();
}

}  // namespace
}  // namespace brenvo
