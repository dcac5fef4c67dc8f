// The form POST component against a loopback server of the tests' own (httpPeer.py): every
// request ends in exactly one outcome on the owner's loop, and never hangs.

#include "platform/http/httpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop/loop.h"
#include "tests/support/linePeer.h"
#include "tests/support/outsideTool.h"

namespace velmo::http {
namespace {

using Clock = std::chrono::steady_clock;

// httpPeer.py: its port on the first line, then a line a request it got.
class Peer : public test_support::LinePeer {
public:
  explicit Peer(std::vector<std::string> tlsFiles = {})
      : LinePeer(withArgs({"python3", VELMO_TEST_SOURCE_DIR "/platform/http/tests/httpPeer.py"}, tlsFiles)) {
    // The first line is read here so that line() yields only requests afterwards; with no line
    // within the wait the port stays 0.
    port = std::stoi(line(5000).value_or("0"));
  }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }
  int port = 0;

private:
  static std::vector<std::string> withArgs(std::vector<std::string> argv, const std::vector<std::string>& more) {
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
};

// Posts once and runs the loop until the outcome arrives (bounded).
struct Posted {
  std::optional<Result> result;
  int calls = 0;
};

// The callback fills the local by reference while runUntil drives this thread's loop. Without that
// run nothing would be delivered, as completions are posted to the loop.
Posted postAndWait(HttpClient& client, const std::string& url, const std::string& body, uint32_t waitMs = 10000) {
  Posted posted;
  EXPECT_TRUE(client.post(url, body, [&](const Result& r) {
    ++posted.calls;
    posted.result = r;
  }));
  loop::Loop::forThisThread().runUntil([&] { return posted.calls > 0; }, waitMs);
  return posted;
}

TEST(HttpClient, PostsTheFormBodyAndDeliversTheReplyOnTheOwnersThread) {
  Peer peer;
  HttpClient client;
  const auto owner = std::this_thread::get_id();
  std::thread::id deliveredOn;
  std::optional<Result> result;
  ASSERT_TRUE(client.post(peer.url("/echo"), "id=login&userid=a%26b", [&](const Result& r) {
    deliveredOn = std::this_thread::get_id();
    result = r;
  }));
  // Holds whatever the speed of the server: the worker can only post its completion, and this
  // thread's loop has not run since.
  EXPECT_TRUE(client.busy());
  loop::Loop::forThisThread().runUntil([&] { return result.has_value(); }, 10000);
  ASSERT_TRUE(result);
  EXPECT_EQ(deliveredOn, owner);
  EXPECT_EQ(result->outcome, Outcome::Replied) << result->error;
  EXPECT_EQ(result->status, 200);
  // The /echo path answers with the content type it received, a newline and the body, so one
  // comparison covers both.
  EXPECT_EQ(result->body, "application/x-www-form-urlencoded\nid=login&userid=a%26b");
  EXPECT_FALSE(client.busy());
  EXPECT_EQ(peer.line(2000), "POST /echo id=login&userid=a%26b");
}

struct FailureCase {
  const char* name;
  const char* path;
  Outcome outcome;
  long status;
};

class HttpClientFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(HttpClientFailures, EndInExactlyOneOutcome) {
  const FailureCase& c = GetParam();
  Peer peer;
  HttpClient client;
  // Set through settings() before post(). 1500 ms ends the /slow case well inside the 10000 ms
  // that postAndWait allows, so TimedOut is the client's own outcome and not a missing one.
  client.settings().totalTimeoutMs = 1500;
  client.settings().maxBodyBytes = 1 << 20;
  const Posted posted = postAndWait(client, peer.url(c.path), "a=1");
  ASSERT_TRUE(posted.result) << "no outcome";
  EXPECT_EQ(posted.calls, 1);
  EXPECT_EQ(posted.result->outcome, c.outcome) << outcomeName(posted.result->outcome) << ": " << posted.result->error;
  EXPECT_EQ(posted.result->status, c.status);
  // Bytes that came before a failure, as in the oversized or cut-off reply, are not handed over.
  EXPECT_TRUE(posted.result->body.empty());
  EXPECT_FALSE(client.busy());
}

// The oversized body is 1048577 bytes, one more than the bound of 1 << 20 = 1048576. It and the
// broken connection report 200, because the status had arrived before the transfer failed. The
// lambda makes each name part of a test's name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientFailures,
    testing::Values(FailureCase{"ServerError", "/status/500", Outcome::HttpError, 500},
                    FailureCase{"NotFound", "/status/404", Outcome::HttpError, 404},
                    FailureCase{"RedirectNotFollowed", "/redirect", Outcome::HttpError, 302},
                    FailureCase{"BodyOverTheBound", "/big/1048577", Outcome::TooLarge, 200},
                    FailureCase{"ReplyNeverComes", "/slow", Outcome::TimedOut, 0},
                    FailureCase{"ConnectionLostMidBody", "/short", Outcome::Lost, 200}),
    [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

// The default bound is 1 << 20 = 1048576, the size asked for here, so the limit is inclusive; one
// byte more is the TooLarge case above.
TEST(HttpClient, ABodyOfExactlyTheBoundArrivesWhole) {
  Peer peer;
  HttpClient client;
  const Posted posted = postAndWait(client, peer.url("/big/1048576"), "");
  ASSERT_TRUE(posted.result);
  EXPECT_EQ(posted.result->outcome, Outcome::Replied) << posted.result->error;
  EXPECT_EQ(posted.result->body.size(), 1048576u);
}

// The port comes from a peer that has already gone out of scope; the test relies on nothing else
// listening there in the meantime.
TEST(HttpClient, AClosedPortIsUnreachable) {
  std::optional<int> closedPort;
  {
    Peer peer;
    closedPort = peer.port;
  }
  HttpClient client;
  const Posted posted = postAndWait(client, "http://127.0.0.1:" + std::to_string(*closedPort) + "/echo", "a=1");
  ASSERT_TRUE(posted.result);
  EXPECT_EQ(posted.result->outcome, Outcome::Unreachable) << posted.result->error;
}

TEST(HttpClient, OtherSchemesAreRefused) {
  HttpClient client;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    const Posted posted = postAndWait(client, url, "");
    ASSERT_TRUE(posted.result) << url;
    EXPECT_TRUE(posted.result->outcome == Outcome::Refused || posted.result->outcome == Outcome::Unreachable)
        << url << ": " << outcomeName(posted.result->outcome);
    EXPECT_TRUE(posted.result->body.empty()) << url;
  }
}

TEST(HttpClient, ASecondPostWhileOneIsUnderWaySendsNothing) {
  Peer peer;
  HttpClient client;
  // Lets the /slow request end after a second, so the client becomes free again and the third post
  // can be tried.
  client.settings().totalTimeoutMs = 1000;
  int calls = 0;
  ASSERT_TRUE(client.post(peer.url("/slow"), "first=1", [&](const Result&) { ++calls; }));
  EXPECT_FALSE(client.post(peer.url("/echo"), "second=1", [&](const Result&) { ++calls; }));
  loop::Loop::forThisThread().runUntil([&] { return calls > 0; }, 10000);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(peer.line(2000), "POST /slow first=1");
  // A further 300 ms without a line shows that the second body never reached the server.
  EXPECT_EQ(peer.line(300), std::nullopt);
  // Free again once the first has ended.
  const Posted posted = postAndWait(client, peer.url("/echo"), "third=1");
  ASSERT_TRUE(posted.result);
  EXPECT_EQ(posted.result->outcome, Outcome::Replied);
}

TEST(HttpClient, DestroyingTheClientCancelsItsTransferWithoutACall) {
  Peer peer;
  int calls = 0;
  const auto start = Clock::now();
  {
    HttpClient client;
    ASSERT_TRUE(client.post(peer.url("/slow"), "a=1", [&](const Result&) { ++calls; }));
    ASSERT_TRUE(peer.line(5000));  // under way at the server
  }
  // Far below the default total timeout of 30000 ms, so a destructor that merely waited for the
  // transfer to time out would fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  // Gives a completion that was already queued on the loop its chance to run and be counted.
  loop::Loop::forThisThread().runFor(100);
  EXPECT_EQ(calls, 0);
}

// A certificate for 127.0.0.1 of the test's own, made by openssl.
struct TestCertificate {
  // The certificate is self-signed, so the same file can serve as the CA file that vouches for it.
  // Its alternative name carries the IP address that the URL's host is matched against, and -nodes
  // leaves the key without a passphrase. A failed run shows only in made.
  TestCertificate() {
    made = test_support::runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key(),
                                  "-out", cert()},
                                 30000)
               .exitCode == 0;
  }
  std::string cert() const { return folder.file("cert.pem"); }
  std::string key() const { return folder.file("key.pem"); }
  test_support::TempFolder folder;
  bool made = false;
};

TEST(HttpClient, HttpsIsVerifiedAgainstTheCaStore) {
  TestCertificate certificate;
  ASSERT_TRUE(certificate.made) << "openssl could not make a certificate";
  Peer peer({certificate.cert(), certificate.key()});
  {
    HttpClient client;  // the system's store does not know the test's certificate
    const Posted posted = postAndWait(client, peer.url("/echo", "https"), "a=1");
    ASSERT_TRUE(posted.result);
    EXPECT_EQ(posted.result->outcome, Outcome::Refused) << posted.result->error;
    EXPECT_TRUE(posted.result->body.empty());
  }
  {
    // Only the CA file differs from the first attempt, so the change from Refused to Replied is
    // due to it.
    Settings trusting;
    trusting.caFile = certificate.cert();
    HttpClient client(trusting);
    const Posted posted = postAndWait(client, peer.url("/echo", "https"), "a=1");
    ASSERT_TRUE(posted.result);
    EXPECT_EQ(posted.result->outcome, Outcome::Replied) << posted.result->error;
    EXPECT_EQ(posted.result->body, "application/x-www-form-urlencoded\na=1");
  }
}

TEST(HttpSettings, TheProcessSettingsReplaceTheDefaultsWhenTheyAreNumbers) {
  struct Case {
    const char* connect;
    const char* total;
    uint32_t connectMs, totalMs;
  };
  // A null means the variable is unset. Zero and negative numbers fall back to the defaults, and
  // so does 12abc, which shows that a leading number is not enough.
  const Case cases[] = {{nullptr, nullptr, 10000, 30000},
                        {"1500", "2500", 1500, 2500},
                        {"0", "-3", 10000, 30000},
                        {"12abc", "", 10000, 30000}};
  for (const Case& c : cases) {
    c.connect ? setenv("VELMO_HTTP_CONNECT_TIMEOUT_MS", c.connect, 1) : unsetenv("VELMO_HTTP_CONNECT_TIMEOUT_MS");
    c.total ? setenv("VELMO_HTTP_TIMEOUT_MS", c.total, 1) : unsetenv("VELMO_HTTP_TIMEOUT_MS");
    const Settings settings = settingsFromEnvironment();
    EXPECT_EQ(settings.connectTimeoutMs, c.connectMs) << (c.connect ? c.connect : "unset");
    EXPECT_EQ(settings.totalTimeoutMs, c.totalMs) << (c.total ? c.total : "unset");
    EXPECT_EQ(settings.maxBodyBytes, std::size_t(1) << 20);
  }
  // The environment belongs to the whole process, so tests run later would otherwise see the last
  // case's values.
  unsetenv("VELMO_HTTP_CONNECT_TIMEOUT_MS");
  unsetenv("VELMO_HTTP_TIMEOUT_MS");
}

}  // namespace
}  // namespace velmo::http
