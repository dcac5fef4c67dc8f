#include "platform/http/httpClient.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include "platform/loop/loop.h"

namespace velmo::http {

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Replied: return "replied";
    case Outcome::Unreachable: return "unreachable";
    case Outcome::TimedOut: return "timed out";
    case Outcome::HttpError: return "HTTP error";
    case Outcome::Lost: return "lost";
    case Outcome::TooLarge: return "too large";
    case Outcome::Refused: return "refused";
  }
  return "?";
}

namespace {
// Leaves into as it was unless the text is a number from 1 to 86400000, one day, with nothing
// after it: "5000" is taken, "5000ms" is not.
void takeMilliseconds(const char* name, uint32_t& into) {
  const char* text = std::getenv(name);
  if (!text || !*text) return;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end == '\0' && value > 0 && value <= 24ul * 3600 * 1000) into = static_cast<uint32_t>(value);
}
}  // namespace

Settings settingsFromEnvironment() {
  Settings settings;
  takeMilliseconds("VELMO_HTTP_CONNECT_TIMEOUT_MS", settings.connectTimeoutMs);
  takeMilliseconds("VELMO_HTTP_TIMEOUT_MS", settings.totalTimeoutMs);
  if (const char* ca = std::getenv("VELMO_HTTP_CA_FILE"); ca && *ca) settings.caFile = ca;
  return settings;
}

// cancel is set by the owner and read by the worker during the transfer, hence atomic.
struct HttpClient::Transfer {
  std::atomic<bool> cancel{false};
  std::thread worker;
};

namespace {

// libcurl is opened at the first request, not with the library: a process that never posts
// (a host that loads the control and logs in nowhere) never loads it and its TLS libraries.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  bool loaded = false;
};

// The static is set up once, even when several workers arrive together, so curl_global_init runs
// once. A failed load is remembered as well and not tried again.
const Curl& curlLibrary() {
  static const Curl loaded = [] {
    Curl c;
    // RTLD_LOCAL keeps libcurl's symbols from serving other libraries' lookups; RTLD_NODELETE
    // keeps its code mapped.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) return c;
    auto take = [library](auto& fn, const char* name) {
      fn = reinterpret_cast<std::decay_t<decltype(fn)>>(::dlsym(library, name));
      return fn != nullptr;
    };
    // Stops at the first missing symbol, so loaded means that every pointer is set.
    c.loaded = take(c.global_init, "curl_global_init") && take(c.easy_init, "curl_easy_init") &&
               take(c.easy_setopt, "curl_easy_setopt") && take(c.easy_perform, "curl_easy_perform") &&
               take(c.easy_getinfo, "curl_easy_getinfo") && take(c.easy_cleanup, "curl_easy_cleanup") &&
               take(c.easy_strerror, "curl_easy_strerror") && take(c.slist_append, "curl_slist_append") &&
               take(c.slist_free_all, "curl_slist_free_all");
    if (c.loaded) c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return loaded;
}

struct Sink {
  std::string body;
  std::size_t limit;
  bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const size_t bytes = size * count;
  // A chunk that would pass the limit is dropped whole: with a limit of 10 and 8 bytes held, 3
  // more make 11 and the body stays at 8.
  if (sink.body.size() + bytes > sink.limit) {
    // curl itself reports only a write error, so this flag tells perform() the real cause.
    sink.overflow = true;
    return 0;  // ends the transfer
  }
  sink.body.append(data, bytes);
  return bytes;
}

// curl calls this now and then, even when no data flows; a non-zero return aborts the transfer,
// which is how cancel gets through.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

Outcome outcomeOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return Outcome::Unreachable;
    case CURLE_OPERATION_TIMEDOUT: return Outcome::TimedOut;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return Outcome::Refused;
    default: return Outcome::Lost;
  }
}

Result perform(const std::string& url, const std::string& body, const Settings& settings, std::atomic<bool>& cancel) {
  const Curl& lib = curlLibrary();
  Result result;
  CURL* curl = lib.loaded ? lib.easy_init() : nullptr;
  if (!curl) {
    result.error = "libcurl could not start a transfer";
    return result;
  }
  Sink sink{{}, settings.maxBodyBytes};
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* headers = lib.slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  lib.easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeoutMs));
  lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.totalTimeoutMs));
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) lib.easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
  lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  lib.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel);
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  const CURLcode code = lib.easy_perform(curl);
  lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  if (sink.overflow) {
    result.outcome = Outcome::TooLarge;
    result.error = "the reply is larger than " + std::to_string(settings.maxBodyBytes) + " bytes";
  } else if (code != CURLE_OK) {
    result.outcome = outcomeOf(code);
    result.error = error[0] ? error : lib.easy_strerror(code);
  } else if (result.status < 200 || result.status > 299) {
    result.outcome = Outcome::HttpError;
    result.error = "the server answered with status " + std::to_string(result.status);
  } else {
    result.outcome = Outcome::Replied;
    result.body = std::move(sink.body);
  }
  lib.slist_free_all(headers);
  lib.easy_cleanup(curl);
  return result;
}

}  // namespace

HttpClient::HttpClient(Settings settings) : owner_(loop::Loop::forThisThread()), settings_(std::move(settings)) {}

HttpClient::~HttpClient() {
  lifetime_.end();
  if (transfer_) transfer_->cancel = true;
  joinWorker();
}

// The worker holds a bare pointer to the Transfer, so it is released only after the thread has
// ended.
void HttpClient::joinWorker() {
  if (transfer_ && transfer_->worker.joinable()) transfer_->worker.join();
  transfer_.reset();
}

bool HttpClient::post(const std::string& url, const std::string& body, Done done) {
  if (busy_) return false;
  // The previous worker has posted its outcome and is at its end.
  joinWorker();
  busy_ = true;
  transfer_ = std::make_shared<Transfer>();
  const loop::Lifetime::Weak client = lifetime_.weak();
  loop::Loop& owner = owner_;
  transfer_->worker = std::thread([this, transfer = transfer_.get(), &owner, client, url, body, settings = settings_,
                                   done = std::move(done)]() mutable {
    Result result = perform(url, body, settings, transfer->cancel);
    if (transfer->cancel) return;
    client.post(owner, [this, result = std::move(result), done = std::move(done)] {
      busy_ = false;
      done(result);
    });
  });
  return true;
}

}  // namespace velmo::http
