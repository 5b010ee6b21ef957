// The control bridge over real loopback HTTP: token check, routing, bodies, replies, the accept
// loop's stop flag and failure, the thread limit and the deadlines of slow clients.

#include "app/bridge/control_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "bridge/bridge_fixture.hpp"
#include "features/local_models/state.hpp"

namespace brenvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::error_body;
using testing::HttpCall;
using testing::HttpReply;
using testing::kJsonType;
using testing::kLiteState;
using testing::kLocalInferenceUnavailable;
using testing::kNotFound;
using testing::kUnauthorized;
using testing::marketplace_block;
using testing::RawClient;

using ControlBridgeTest = testing::BridgeTest;

// The header name is matched in any case, but the scheme must be "Bearer" exactly, followed by one
// space and then exactly the token with nothing after it. Only the first Authorization header is
// judged: a right token in a later header does not rescue a wrong first one, and a wrong later one
// does not spoil a right first one.
TEST_F(ControlBridgeTest, onlyTheExactBearerTokenInTheFirstAuthorizationHeaderIsAccepted) {
  record_runtime(false);
  start_bridge();
  // Sixty-four characters, the same length as the token (the "cut short" case shows the token has
  // 64), so this refusal cannot come from a length check alone and must come from the comparison.
  const std::string wrong = std::string(63, '0') + "1";
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"exact", {bearer()}, 200},
      {"lower-case header name", {"authorization: Bearer " + token_}, 200},
      {"no header", {}, 401},
      {"wrong token", {"Authorization: Bearer " + wrong}, 401},
      {"token cut short", {"Authorization: Bearer " + token_.substr(0, 63)}, 401},
      {"token with more after it", {"Authorization: Bearer " + token_ + "0"}, 401},
      {"trailing blank", {"Authorization: Bearer " + token_ + " "}, 401},
      {"two blanks after Bearer", {"Authorization: Bearer  " + token_}, 401},
      {"lower-case bearer", {"Authorization: bearer " + token_}, 401},
      {"another scheme", {"Authorization: Basic " + token_}, 401},
      {"token alone", {"Authorization: " + token_}, 401},
      {"second header right, first wrong", {"Authorization: Bearer " + wrong, bearer()}, 401},
      {"first header right, second wrong", {bearer(), "Authorization: Bearer " + wrong}, 200},
  };
  // Every reply carries the JSON content type, refusals included. Only the 401 bodies are compared
  // here, because the 200 bodies are checked by the state-route tests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call({"GET", "/v1/state", c.headers});
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_EQ(reply.content_type, kJsonType);
    if (c.status == 401) EXPECT_EQ(reply.body, kUnauthorized);
  }
}

// The token check comes first. An unknown route answers 401, not 404, and a wrong method on a
// known path answers 401 as well, so nothing about routing is revealed to a caller without the
// token.
TEST_F(ControlBridgeTest, anUnauthenticatedRequestIsRefusedBeforeRoutingAndBeforeItsBody) {
  start_bridge();
  EXPECT_EQ(call({"GET", "/no/such/route"}).body, kUnauthorized);
  EXPECT_EQ(call({"DELETE", "/v1/state", {"Authorization: Bearer nope"}}).status, 401);

  // A declared body far over the limit is neither waited for nor judged before the token.
  RawClient client(port());
  ASSERT_TRUE(client.connected());
  // Ten to the twelfth bytes, far over the 65,536-byte body limit. The answer is still 401 rather
  // than the too-large 400, and it comes without any body bytes having been sent. read_until waits
  // only for the refusal's body, not for the connection to end.
  ASSERT_TRUE(client.send("POST /v1/marketplace HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n"));
  auto answer = client.read_until(kUnauthorized);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 401 "));
  EXPECT_THAT(answer, HasSubstr(kUnauthorized));

  // A value continued on a folded line is not the one-line text.
  RawClient folded(port());
  // The line " x" continues the Authorization value, so the value is no longer the exact token and
  // the request is refused.
  ASSERT_TRUE(folded.send("GET /v1/state HTTP/1.1\r\nHost: x\r\n" + bearer() + "\r\n x\r\n\r\n"));
  EXPECT_THAT(folded.read_all(), StartsWith("HTTP/1.1 401 "));
}

// Method and path are compared byte for byte. A trailing slash, capitals and a percent-encoded
// letter all miss. The query, even an empty "?", is cut off before matching.
TEST_F(ControlBridgeTest, routesMatchMethodAndPathExactlyAndIgnoreTheQuery) {
  record_runtime(false);
  start_bridge();
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;
  };
  // On the lite runtime the stop route reaches its gate despite the query, so the 409 proves the
  // route matched. An empty body makes ensure and download fail in the model-request reader before
  // their gates, while cancel answers from its gate without reading.
  const Case cases[] = {
      {"GET", "/v1/state", 200, std::string(kLiteState)},
      {"GET", "/v1/state?x=1", 200, std::string(kLiteState)},
      {"GET", "/v1/state?", 200, std::string(kLiteState)},
      {"GET", "/v1/state/", 404, std::string(kNotFound)},
      {"GET", "/V1/STATE", 404, std::string(kNotFound)},
      {"GET", "/v1/%73tate", 404, std::string(kNotFound)},
      {"POST", "/v1/state", 404, std::string(kNotFound)},
      {"PUT", "/v1/state", 404, std::string(kNotFound)},
      {"GET", "/v1/llama/stop", 404, std::string(kNotFound)},
      {"GET", "/v1/marketplace", 404, std::string(kNotFound)},
      {"GET", "/v1/llama/ensure", 404, std::string(kNotFound)},
      {"POST", "/v1/llama/stop?now=1", 409, std::string(kLocalInferenceUnavailable)},
      // Both routes read their body before their gate: none at all is the reader's error.
      {"POST", "/v1/llama/ensure", 400, error_body(parse_model_request("").error().text())},
      {"POST", "/v1/models/download", 400, error_body(parse_model_request("").error().text())},
      // The cancel route is gated first.
      {"POST", "/v1/models/download/cancel", 409, std::string(kLocalInferenceUnavailable)},
      {"GET", "/v1/models/download", 404, std::string(kNotFound)},
      {"POST", "/v1/models/download/", 404, std::string(kNotFound)},
      {"GET", "/", 404, std::string(kNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = call({c.method, c.path, {bearer()}});
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.content_type, kJsonType);
  }
  // HEAD is not taken as GET: it misses every route and gets a 404, with no body.
  auto head = call({"HEAD", "/v1/state", {bearer()}});
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");  // a reply to HEAD carries no body
}

// Before any runtime is recorded there is nothing to snapshot, so the route answers 400 with a
// null code. Once the lite manifest is stored, the body equals the fixed lite snapshot byte for
// byte.
TEST_F(ControlBridgeTest, theStateRouteAnswersTheSnapshotOrWhyThereIsNone) {
  start_bridge();
  auto before = get_state();
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.body, R"({"code":null,"error":"Brenvo runtime is unavailable"})");

  record_runtime(false);
  auto lite = get_state();
  EXPECT_EQ(lite.status, 200);
  EXPECT_EQ(lite.body, kLiteState);
  EXPECT_EQ(lite.content_type, kJsonType);
}

// The gate comes from the runtime edition. With no runtime, or with the lite one, the route
// answers 409 whatever the body is, and it records no llama-status payload. On the full runtime
// even "{not json" passes, because the body is never parsed, and exactly one "stopped" status
// reaches the backend.
TEST_F(ControlBridgeTest, llamaStopIsGatedOnLocalInferenceAndNeverReadsTheBody) {
  start_bridge();
  auto before = post("/v1/llama/stop", std::nullopt);
  EXPECT_EQ(before.status, 409);
  EXPECT_EQ(before.body, kLocalInferenceUnavailable);

  record_runtime(false);
  for (std::optional<std::string> body : {std::optional<std::string>(), std::optional<std::string>("{not json")}) {
    auto lite = post("/v1/llama/stop", body);
    EXPECT_EQ(lite.status, 409);
    EXPECT_EQ(lite.body, kLocalInferenceUnavailable);
  }
  EXPECT_TRUE(backend().payloads("llama-status").empty());

  record_runtime(true);
  auto full = post("/v1/llama/stop", std::string("{not json"));
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, R"({"state":"stopped"})");
  EXPECT_EQ(backend().payloads("llama-status"), std::vector<std::string>{R"({"state":"stopped"})"});
}

// The runtime is lite throughout, so every body that parses ends at the gate with a 409. Only the
// bodies the reader refuses answer 400. The trailing-text error is taken from json::parse_strict,
// which shows the route passes the strict reader's text on unchanged.
TEST_F(ControlBridgeTest, llamaEnsureReadsItsBodyFirstAndIsThenGatedOnLocalInference) {
  start_bridge();
  record_runtime(false);
  struct Case {
    std::string body;
    long status;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"modelId":"m"})", 409, std::string(kLocalInferenceUnavailable)},
      {R"({"modelId":"m","extra":1})", 409, std::string(kLocalInferenceUnavailable)},
      {"{}", 400, error_body("missing field `modelId`")},
      {R"({"modelId":5})", 400, error_body("invalid type: unsigned integer, expected a string for member `modelId`")},
      {R"({"modelId":"m"} x)", 400, error_body(json::parse_strict(R"({"modelId":"m"} x)").error().text())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = post("/v1/llama/ensure", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  // Neither the gate nor a refused body touches the status.
  EXPECT_TRUE(backend().payloads("llama-status").empty());
  // The snapshot still shows llama stopped, so no ensure attempt reached the lifecycle.
  EXPECT_EQ(get_state().body, kLiteState);
}

// Each selection maps to one block: zelk-fish disables only zelk-market, zelkmarket disables only
// hub, and none disables both. Every read compares the whole file, so each write replaces the
// earlier block rather than adding to it.
TEST_F(ControlBridgeTest, theMarketplaceRouteWritesTheSelectionFromAValidBody) {
  std::filesystem::create_directories(profile_patch().parent_path());
  start_bridge();
  auto reply = post("/v1/marketplace", std::string(R"({"marketplace":"zelk-fish"})"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(reply.content_type, kJsonType);
  EXPECT_EQ(read(profile_patch()), marketplace_block("false", "true"));

  // Extra members are ignored, whitespace may surround the value.
  reply = post("/v1/marketplace", std::string(" \n{\"extra\":[1,2],\"marketplace\":\"zelkmarket\"}\t\r\n"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(read(profile_patch()), marketplace_block("true", "false"));

  // Sent in chunks, the body is the same body.
  reply = call({"POST", "/v1/marketplace", {bearer()}, std::string(R"({"marketplace":"none"})"), true});
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(read(profile_patch()), marketplace_block("true", "true"));
}

// SetUp makes no profile directory, so the write fails. Only the prefix of the error is fixed, and
// the code stays null.
TEST_F(ControlBridgeTest, theMarketplaceRoutePassesOnTheWritersError) {
  start_bridge();  // no profile directory: the writer cannot write
  auto reply = post("/v1/marketplace", std::string(R"({"marketplace":"zelk-fish"})"));
  EXPECT_EQ(reply.status, 400);
  auto body = json::parse_strict(reply.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["code"], nullptr);
  EXPECT_THAT((*body)["error"].get<std::string>(), StartsWith("install Brenvo profile patch ("));
}

// Syntax errors (empty body, malformed text, trailing text, a repeated member) carry
// parse_strict's own text. Shape errors carry the typed reader's text. The selection is matched
// case-sensitively. After all ten refusals the patch file still does not exist.
TEST_F(ControlBridgeTest, refusedBodiesAnswer400WithTheReadersTextAndChangeNothing) {
  std::filesystem::create_directories(profile_patch().parent_path());
  start_bridge();
  auto reader_text = [](std::string_view body) { return json::parse_strict(body).error().text(); };
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", reader_text("")},
      {"malformed", "{\"marketplace\":", reader_text("{\"marketplace\":")},
      {"text after the value", R"({"marketplace":"none"} x)", reader_text(R"({"marketplace":"none"} x)")},
      {"member twice", R"({"marketplace":"none","marketplace":"none"})",
       reader_text(R"({"marketplace":"none","marketplace":"none"})")},
      {"not an object", "[]", "invalid type: sequence, expected struct MarketplaceRequest"},
      {"a bare text", R"("zelk-fish")", "invalid type: string, expected struct MarketplaceRequest"},
      {"missing member", "{}", "missing field `marketplace`"},
      {"null member", R"({"marketplace":null})", "invalid type: null, expected a string for member `marketplace`"},
      {"number member", R"({"marketplace":5})", "invalid type: unsigned integer, expected a string for member `marketplace`"},
      {"selection in capitals", R"({"marketplace":"ZELK-FISH"})",
       "unknown variant `ZELK-FISH`, expected one of `none`, `zelkmarket`, `zelk-fish`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post("/v1/marketplace", c.body);
    EXPECT_EQ(reply.status, 400) << reply.error;
    EXPECT_EQ(reply.body, error_body(c.error));
    EXPECT_EQ(reply.content_type, kJsonType);
  }
  EXPECT_FALSE(std::filesystem::exists(profile_patch()));
}

// The padding is trailing spaces, which the reader accepts around the value. At 65,536 bytes the
// body is read; one byte more is refused, both with Content-Length and when chunked. The refusals
// run first, so the missing file proves they wrote nothing. The file is removed between the two
// accepted posts, so the second must write it again.
TEST_F(ControlBridgeTest, aBodyOfExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
  std::filesystem::create_directories(profile_patch().parent_path());
  start_bridge();
  const std::string value = R"({"marketplace":"zelk-fish"})";
  std::string at_limit = value + std::string(kControlBodyLimit - value.size(), ' ');
  std::string over_limit = at_limit + " ";
  ASSERT_EQ(at_limit.size(), 65'536u);
  const std::string too_large = error_body("control request body is too large");

  auto refused = post("/v1/marketplace", over_limit);
  EXPECT_EQ(refused.status, 400) << refused.error;
  EXPECT_EQ(refused.body, too_large);
  auto refused_chunked = call({"POST", "/v1/marketplace", {bearer()}, over_limit, true});
  EXPECT_EQ(refused_chunked.status, 400) << refused_chunked.error;
  EXPECT_EQ(refused_chunked.body, too_large);
  EXPECT_FALSE(std::filesystem::exists(profile_patch()));

  auto accepted = post("/v1/marketplace", at_limit);
  EXPECT_EQ(accepted.status, 200) << accepted.error;
  EXPECT_EQ(read(profile_patch()), marketplace_block("false", "true"));
  std::filesystem::remove(profile_patch());
  auto accepted_chunked = call({"POST", "/v1/marketplace", {bearer()}, at_limit, true});
  EXPECT_EQ(accepted_chunked.status, 200) << accepted_chunked.error;
  EXPECT_EQ(read(profile_patch()), marketplace_block("false", "true"));
}

// The call sends no body bytes at all. A server that waited for the declared length would hang
// here instead of answering 400 from the header alone.
TEST_F(ControlBridgeTest, aHugeDeclaredBodyIsRefusedWithoutWaitingForIt) {
  start_bridge();
  auto reply = call({"POST", "/v1/marketplace", {bearer(), "Content-Length: 1000000000000"}, std::string()});
  EXPECT_EQ(reply.status, 400) << reply.error;
  EXPECT_EQ(reply.body, error_body("control request body is too large"));
}

// Forty bytes are declared but only fourteen arrive. After the 100 ms body deadline the read fails
// with the system's ETIMEDOUT text, which is prefixed and answered as a 400 like any other body
// error.
TEST_F(ControlBridgeTest, aBodyThatStopsComingIsAReadErrorAtTheDeadline) {
  ControlBridgeOptions options;
  options.http.body_deadline = 100ms;
  start_bridge(options);
  RawClient client(port());
  ASSERT_TRUE(client.send("POST /v1/marketplace HTTP/1.1\r\nHost: x\r\n" + bearer() +
                          "\r\nContent-Length: 40\r\n\r\n{\"marketplace\""));
  auto answer = client.read_all();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(answer, HasSubstr(error_body("read control request: " + system_error_text(ETIMEDOUT))));
}

// Without the token, the 401 comes straight away and no interim 100 Continue is sent, so the
// client is never invited to send a body. With the token, the interim reply comes first, then the
// body is taken and the final 200 follows.
TEST_F(ControlBridgeTest, aClientThatExpectsContinueIsAskedForItsBodyOnlyOnceItsTokenPassed) {
  std::filesystem::create_directories(profile_patch().parent_path());
  start_bridge();
  const std::string body = R"({"marketplace":"zelk-fish"})";
  const std::string head = "POST /v1/marketplace HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";

  RawClient refused(port());
  ASSERT_TRUE(refused.send(head + "\r\n"));
  auto refusal = refused.read_all();
  EXPECT_THAT(refusal, StartsWith("HTTP/1.1 401 "));
  EXPECT_THAT(refusal, Not(HasSubstr("100 Continue")));

  RawClient accepted(port());
  ASSERT_TRUE(accepted.send(head + bearer() + "\r\n\r\n"));
  EXPECT_EQ(accepted.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(accepted.send(body));
  auto answer = accepted.read_all();
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 "));
  EXPECT_THAT(answer, HasSubstr(R"({"ok":true})"));
}

// The three heads are a request line with no HTTP version, a header line with no colon, and a
// Content-Length that is not a number. The last case is a single 32 KiB header line, over the 16
// KiB head limit the connection tests use.
TEST_F(ControlBridgeTest, aMalformedHeadIsAnswered400ByTheServer) {
  start_bridge();
  for (std::string head : {"NOT A REQUEST\r\n\r\n", "GET /v1/state HTTP/1.1\r\nBad Header\r\n\r\n",
                           "GET /v1/state HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    SCOPED_TRACE(head);
    RawClient client(port());
    ASSERT_TRUE(client.send(head));
    EXPECT_THAT(client.read_all(), StartsWith("HTTP/1.1 400 "));
  }
  RawClient oversized(port());
  ASSERT_TRUE(oversized.send("GET /v1/state HTTP/1.1\r\nX-Filler: " + std::string(32 * 1024, 'a') + "\r\n\r\n"));
  EXPECT_THAT(oversized.read_all(), StartsWith("HTTP/1.1 400 "));
}

// The lock is taken and then given up by an unwinding exception, which leaves the holder failed.
// The stop route's thread meets that fatal stop and is answered 500 with an empty body. The
// follow-up has no token, so it is answered 401 without touching the failed holder, which shows
// the loop still serves.
TEST_F(ControlBridgeTest, aRequestWhoseThreadDiesFatallyIsAnswered500AndTheBridgeGoesOn) {
  record_runtime(true);
  // A holder of "runtime state" that failed: its next user meets a fatal stop.
  try {
    auto held = app().state<RuntimeState>().info.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  start_bridge();
  auto dead = post("/v1/llama/stop", std::nullopt);
  EXPECT_EQ(dead.status, 500) << dead.error;
  EXPECT_EQ(dead.body, "");
  EXPECT_EQ(call({"GET", "/v1/state"}).status, 401);
}

// The stop flag is set directly on the fixture's loop, not through stop_bridge, so join here is
// the wait. After it, a connect is refused because the listener has been closed.
TEST_F(ControlBridgeTest, theStopFlagEndsTheAcceptLoopAndClosesThePort) {
  start_bridge();
  ASSERT_EQ(call({"GET", "/v1/state"}).status, 401);
  stop_->store(true);
  loop_.join();  // returns once the loop has seen the flag
  RawClient after(port());
  EXPECT_FALSE(after.connected());
}

// The head is cut inside the Authorization value, so the token was never seen. After the 100 ms
// head deadline the server answers 408. get_state_when_not_busy then retries past any 503 until
// the single request thread is free again.
TEST_F(ControlBridgeTest, aHalfSentHeadDoesNotHoldItsThreadPastTheDeadline) {
  record_runtime(false);
  ControlBridgeOptions options;
  options.max_request_threads = 1;
  options.http.head_deadline = 100ms;
  start_bridge(options);
  RawClient half(port());
  ASSERT_TRUE(half.send("GET /v1/state HTTP/1.1\r\nAuthorization: Bea"));
  EXPECT_THAT(half.read_all(), StartsWith("HTTP/1.1 408 "));  // the server gave up and closed
  half.close();
  EXPECT_EQ(get_state_when_not_busy().status, 200);           // and its only thread is free again
}

// Each slow client passes the token and declares a 40-byte body that never comes, so together they
// take all of the default request threads. The busy answer is given twice, which shows that
// refusing does not itself use up a thread. Clearing the vector closes the sockets, which frees
// the threads.
TEST_F(ControlBridgeTest, connectionsBeyondTheThreadLimitAreAnsweredBusyAndTheBridgeGoesOn) {
  record_runtime(false);
  ControlBridgeOptions options;
  options.http.body_deadline = 10min;  // the slow clients hold their threads until they close
  start_bridge(options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (std::size_t i = 0; i < options.max_request_threads; ++i) {
    slow.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(slow.back()->connected());
    // Only a request that showed the token takes a request thread; its body never comes.
    ASSERT_TRUE(slow.back()->send("POST /v1/marketplace HTTP/1.1\r\n" + bearer() + "\r\nContent-Length: 40\r\n\r\n"));
  }
  for (int i = 0; i < 2; ++i) {
    auto busy = get_state();
    EXPECT_EQ(busy.status, 503) << busy.error;
    EXPECT_EQ(busy.body, R"({"error":"busy"})");
    EXPECT_EQ(busy.content_type, kJsonType);
  }
  slow.clear();
  auto later = get_state_when_not_busy();
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, kLiteState);
}

// shutdown on the listening socket makes the loop's wait on it fail, which ends the loop with a
// logged line. The first stored handle has a different URL and stop flag from this loop's, so it
// is left in place. The second matches this bridge and is removed.
TEST_F(ControlBridgeTest, aListenerErrorEndsTheLoopAndForgetsOnlyItsOwnHandle) {
  start_bridge();
  auto& stored = app().state<ControlBridgeState>().handle;
  // Another bridge's handle stays.
  *stored.lock() = ControlBridgeHandle{"http://127.0.0.1:1", token_, std::make_shared<std::atomic<bool>>(false)};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(::shutdown(listener_, SHUT_RDWR), 0);
  loop_.join();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Brenvo control bridge stopped: "));
  EXPECT_TRUE(stored.lock()->has_value());

  // This bridge's handle goes.
  stop_ = std::make_shared<std::atomic<bool>>(false);
  // The second bridge runs with a fresh stop flag, and the stored handle below is built from its
  // URL, token and flag.
  start_bridge();
  *stored.lock() = ControlBridgeHandle{url_, token_, stop_};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(::shutdown(listener_, SHUT_RDWR), 0);
  loop_.join();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Brenvo control bridge stopped: " + system_error_text(EINVAL) + "\n"));
  EXPECT_FALSE(stored.lock()->has_value());
}

// The first call opens a bridge and stores its handle. The token is 64 lowercase hex characters
// and differs from the local models key. A second call returns the stored handle itself: same URL,
// same token, and the same stop pointer.
TEST_F(ControlBridgeTest, theBridgeStepStartsOneBridgeAndReusesItsHandle) {
  record_runtime(false);
  auto first = start_control_bridge(app());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_THAT(first->url, MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+)"));
  EXPECT_THAT(first->token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(first->token, app().state<LocalModelsState>().api_key());

  auto again = start_control_bridge(app());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->url, first->url);
  EXPECT_EQ(again->token, first->token);
  EXPECT_EQ(again->stop, first->stop);

  auto reply = testing::http_call(first->url, {"GET", "/v1/state", {"Authorization: Bearer " + first->token}});
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, kLiteState);

  // What shutdown does: take the handle out and set its flag; the loop then closes the port.
  auto taken = std::exchange(*app().state<ControlBridgeState>().handle.lock(), std::nullopt);
  // Setting the flag does not close the port at once. The connect probe below polls until the loop
  // has closed the listener, giving up after about ten seconds.
  taken->stop->store(true);
  bool closed = false;
  for (int attempt = 0; attempt < 1000 && !closed; ++attempt) {
    closed = !RawClient(testing::port_of(first->url)).connected();
    if (!closed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(closed);

  // With no stored handle the next step starts a new bridge with a new token.
  auto next = start_control_bridge(app());
  ASSERT_TRUE(next);
  EXPECT_NE(next->token, first->token);
  EXPECT_EQ(testing::http_call(next->url, {"GET", "/v1/state", {"Authorization: Bearer " + next->token}}).status, 200);
  next->stop->store(true);
}

// Runs in a child of the death test: with no descriptor left for the socket, opening fails.
void open_without_descriptors() {
  // The limit of three covers only the descriptors already open as standard input, output and
  // error, so the child cannot create the bridge's socket. The failure is reported under the bind
  // label.
  rlimit limit{3, 3};
  ::setrlimit(RLIMIT_NOFILE, &limit);
  auto opened = open_control_bridge();
  std::fputs(opened ? "opened" : opened.error().text().c_str(), stderr);
  std::_Exit(0);
}

// The threadsafe style re-runs the test in the child, so the lowered limit never reaches the
// parent. The regex matches the child's whole stderr.
TEST(ControlBridgeOpen, aFailedBindIsReportedWithTheSystemsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_without_descriptors(), ::testing::ExitedWithCode(0),
              "^bind Brenvo control bridge: Too many open files \\(os error 24\\)$");
}

// Whitespace around the value and unknown members are accepted. A second value after the first, a
// repeated member, an empty body and a leading byte-order mark are all refused.
TEST(ControlBridgeBodies, modelRequestsAreReadByTheStrictReader) {
  struct Case {
    std::string body;
    std::optional<std::string> model_id;  // nothing: refused
    std::string error = {};
  };
  const Case cases[] = {
      {R"({"modelId":"x"})", "x"},
      {R"({"modelId":"x","extra":1})", "x"},
      {" {\"modelId\":\"q\"} \n", "q"},
      {"{}", std::nullopt, "missing field `modelId`"},
      {R"({"modelId":5})", std::nullopt, "invalid type: unsigned integer, expected a string for member `modelId`"},
      {"[]", std::nullopt, "invalid type: sequence, expected struct ModelRequest"},
      {R"({"modelId":"x"} {})", std::nullopt},
      {R"({"modelId":"x","modelId":"y"})", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"modelId\":\"x\"}", std::nullopt},
      // Nested past the readers' limit: refused where the first level too many opens.
      {"{\"modelId\":\"x\",\"extra\":" + std::string(600, '[') + std::string(600, ']') + "}", std::nullopt,
       "recursion limit exceeded at line 1 column 535"},
      {"{\"modelId\":\"x\",\"extra\":" + std::string(511, '[') + std::string(511, ']') + "}", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = parse_model_request(c.body);
    if (c.model_id) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->model_id, *c.model_id);
    } else {
      ASSERT_FALSE(read);
      // Every refusal is a Json-kind error. The text is compared only where a case gives one.
      EXPECT_TRUE(read.error().is<DesktopError::Json>());
      if (!c.error.empty()) EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

// A request reads one member; what it does not read is ignored at every depth, repeats included.
// The member it reads, given twice, is refused with the strict reader's own text.
TEST(ControlBridgeBodies, onlyTheMemberARequestReadsMayNotBeRepeated) {
  // The duplicate check applies only to the member the request reads, at the top level. Repeats
  // inside ignored members at any depth pass, as do repeats of top-level members it does not read,
  // including the other request's member.
  struct Case {
    std::string body;
    bool accepted;
  };
  const Case model_cases[] = {
      {R"({"modelId":"x","modelId":"x"})", false},
      {R"({"modelId":"y","extra":1,"modelId":"x"})", false},
      {R"({"modelId":"x","extra":{"a":1,"a":2}})", true},
      {R"({"extra":{"a":1,"a":2},"modelId":"x"})", true},
      {R"({"modelId":"x","extra":1,"extra":2})", true},
      {R"({"modelId":"x","extra":[{"b":{"c":1,"c":[{"d":1,"d":2}]}}]})", true},
      {R"({"modelId":"x","extra":{"modelId":"y","modelId":"z"}})", true},
      {R"({"marketplace":"none","marketplace":"none","modelId":"x"})", true},
  };
  for (const auto& c : model_cases) {
    SCOPED_TRACE(c.body);
    auto read = parse_model_request(c.body);
    if (c.accepted) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->model_id, "x");
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().is<DesktopError::Json>());
      // The refusal text is the strict reader's own, not a message of the request reader's.
      EXPECT_EQ(read.error().text(), json::parse_strict(c.body).error().text());
      EXPECT_EQ(read.error().text(), "duplicate member `modelId`");
    }
  }

  const Case marketplace_cases[] = {
      {R"({"marketplace":"zelk-fish","marketplace":"zelk-fish"})", false},
      {R"({"marketplace":"none","extra":{"a":1,"a":2},"marketplace":"zelk-fish"})", false},
      {R"({"extra":{"a":1,"a":2},"marketplace":"zelk-fish"})", true},
      {R"({"modelId":"a","modelId":"b","marketplace":"zelk-fish"})", true},
      {" {\"x\":{\"y\":{\"z\":[1,{\"k\":1,\"k\":2}]}},\"marketplace\":\"zelk-fish\"} ", true},
  };
  for (const auto& c : marketplace_cases) {
    SCOPED_TRACE(c.body);
    auto read = parse_marketplace_request(c.body);
    if (c.accepted) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->marketplace, MarketplaceSelection::ZelkFish);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().is<DesktopError::Json>());
      EXPECT_EQ(read.error().text(), "duplicate member `marketplace`");
    }
  }
}

// Through the route as well, a repeat nested inside an ignored member still lets the selection be
// written.
TEST_F(ControlBridgeTest, aRepeatInsideAnIgnoredMemberDoesNotStopTheRoute) {
  std::filesystem::create_directories(profile_patch().parent_path());
  start_bridge();
  auto reply = post("/v1/marketplace", std::string(R"({"extra":{"a":1,"a":[2]},"marketplace":"zelk-fish"})"));
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(read(profile_patch()), marketplace_block("false", "true"));
}

}  // namespace
}  // namespace brenvo
