#pragma once
// One asynchronous form POST at a time (libcurl). The transfer runs on a worker thread of the
// component's own; its outcome is posted to the loop of the thread that made the component and
// delivered there, unless the component is gone by then. Destroying the component cancels a
// transfer under way and joins the worker; its callback is then never called.
//
// Redirects are not followed; https is verified against the system's CA store (or caFile);
// only http and https are spoken; a reply body larger than maxBodyBytes ends the transfer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/loop/lifetime.h"

namespace velmo::http {

enum class Outcome {
  Replied,      // a 2xx status with its whole body
  Unreachable,  // the host could not be resolved or connected
  TimedOut,     // the connect or the whole transfer took too long
  HttpError,    // the server answered with a status that is not 2xx (redirects included)
  Lost,         // the connection broke during the transfer
  TooLarge,     // the body grew past maxBodyBytes
  Refused,      // TLS verification failed, a scheme not spoken, a malformed URL
};

const char* outcomeName(Outcome outcome);

struct Result {
  Outcome outcome = Outcome::Lost;
  long status = 0;    // the HTTP status, 0 when none arrived
  std::string body;   // the reply body when Replied
  std::string error;  // libcurl's text for anything else
};

struct Settings {
  uint32_t connectTimeoutMs = 10000;
  uint32_t totalTimeoutMs = 30000;
  std::size_t maxBodyBytes = 1 << 20;
  std::string caFile;  // empty: the system's CA store
};

// The defaults, with what the process's settings VELMO_HTTP_CONNECT_TIMEOUT_MS,
// VELMO_HTTP_TIMEOUT_MS and VELMO_HTTP_CA_FILE give in their place (a value that is not a
// positive number of milliseconds is passed over).
Settings settingsFromEnvironment();

class HttpClient {
public:
  using Done = std::function<void(const Result&)>;

  // On a thread with a loop (Loop::forThisThread is used).
  explicit HttpClient(Settings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Settings& settings() { return settings_; }

  // Starts a POST of `body` (application/x-www-form-urlencoded) to `url` and returns at once.
  // False, and nothing sent, while an earlier request is still under way.
  bool post(const std::string& url, const std::string& body, Done done);
  // True from post() until its callback has been delivered.
  bool busy() const { return busy_; }

private:
  struct Transfer;
  void joinWorker();

  loop::Loop& owner_;
  Settings settings_;
  bool busy_ = false;
  std::shared_ptr<Transfer> transfer_;
  loop::Lifetime lifetime_;  // posted completions check it is still there
};

}  // namespace velmo::http
