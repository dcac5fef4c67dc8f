// The form POST component against a loopback server of the tests' own (httpPeer.py): every
// request ends in exactly one outcome on the owner's loop, and never hangs.

#include "platform/http/httpClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/loop/loop.h"

extern char** environ;

namespace velmo::http {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// httpPeer.py with its standard input and output on pipes; ends when the object does.
class Peer {
public:
  explicit Peer(std::vector<std::string> tlsFiles = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args{"python3", VELMO_TEST_SOURCE_DIR "/platform/http/tests/httpPeer.py"};
    args.insert(args.end(), tlsFiles.begin(), tlsFiles.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    port = std::stoi(line(5000).value_or("0"));
  }
  ~Peer() {
    ::close(stdin_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(stdout_);
  }
  // The next line the server prints, within timeoutMs.
  std::optional<std::string> line(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{stdout_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }
  int port = 0;

private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
};

// Posts once and runs the loop until the outcome arrives (bounded).
struct Posted {
  std::optional<Result> result;
  int calls = 0;
};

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
  EXPECT_TRUE(client.busy());
  loop::Loop::forThisThread().runUntil([&] { return result.has_value(); }, 10000);
  ASSERT_TRUE(result);
  EXPECT_EQ(deliveredOn, owner);
  EXPECT_EQ(result->outcome, Outcome::Replied) << result->error;
  EXPECT_EQ(result->status, 200);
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
  client.settings().totalTimeoutMs = 1500;
  client.settings().maxBodyBytes = 1 << 20;
  const Posted posted = postAndWait(client, peer.url(c.path), "a=1");
  ASSERT_TRUE(posted.result) << "no outcome";
  EXPECT_EQ(posted.calls, 1);
  EXPECT_EQ(posted.result->outcome, c.outcome) << outcomeName(posted.result->outcome) << ": " << posted.result->error;
  EXPECT_EQ(posted.result->status, c.status);
  EXPECT_TRUE(posted.result->body.empty());
  EXPECT_FALSE(client.busy());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientFailures,
    testing::Values(FailureCase{"ServerError", "/status/500", Outcome::HttpError, 500},
                    FailureCase{"NotFound", "/status/404", Outcome::HttpError, 404},
                    FailureCase{"RedirectNotFollowed", "/redirect", Outcome::HttpError, 302},
                    FailureCase{"BodyOverTheBound", "/big/1048577", Outcome::TooLarge, 200},
                    FailureCase{"ReplyNeverComes", "/slow", Outcome::TimedOut, 0},
                    FailureCase{"ConnectionLostMidBody", "/short", Outcome::Lost, 200}),
    [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST(HttpClient, ABodyOfExactlyTheBoundArrivesWhole) {
  Peer peer;
  HttpClient client;
  const Posted posted = postAndWait(client, peer.url("/big/1048576"), "");
  ASSERT_TRUE(posted.result);
  EXPECT_EQ(posted.result->outcome, Outcome::Replied) << posted.result->error;
  EXPECT_EQ(posted.result->body.size(), 1048576u);
}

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
  client.settings().totalTimeoutMs = 1000;
  int calls = 0;
  ASSERT_TRUE(client.post(peer.url("/slow"), "first=1", [&](const Result&) { ++calls; }));
  EXPECT_FALSE(client.post(peer.url("/echo"), "second=1", [&](const Result&) { ++calls; }));
  loop::Loop::forThisThread().runUntil([&] { return calls > 0; }, 10000);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(peer.line(2000), "POST /slow first=1");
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
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  loop::Loop::forThisThread().runFor(100);
  EXPECT_EQ(calls, 0);
}

// A certificate for 127.0.0.1 of the test's own, made by openssl.
struct TestCertificate {
  TestCertificate() {
    folder = fs::temp_directory_path() / ("velmo-http-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::vector<std::string> args{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                  "-keyout", key(), "-out", cert()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int status = -1;
    made = ::posix_spawnp(&pid, "openssl", &quiet, nullptr, argv.data(), environ) == 0 &&
           ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~TestCertificate() { fs::remove_all(folder); }
  std::string cert() const { return (folder / "cert.pem").string(); }
  std::string key() const { return (folder / "key.pem").string(); }
  fs::path folder;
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
    Settings trusting;
    trusting.caFile = certificate.cert();
    HttpClient client(trusting);
    const Posted posted = postAndWait(client, peer.url("/echo", "https"), "a=1");
    ASSERT_TRUE(posted.result);
    EXPECT_EQ(posted.result->outcome, Outcome::Replied) << posted.result->error;
    EXPECT_EQ(posted.result->body, "application/x-www-form-urlencoded\na=1");
  }
}

}  // namespace
}  // namespace velmo::http
