/*
 * Performs one blocking GET per call on a fresh libcurl handle and turns libcurl's result code
 * into an outcome. While curl_easy_perform runs, libcurl calls back into three functions that
 * share one Transfer: the header callback fills the head, the body callback hands the head and
 * then the bytes to the sink, and the progress callback measures speed. A callback stops the
 * transfer through its return value and leaves the reason as a flag in Transfer. Those flags are
 * read after the transfer, because the result code alone does not tell a refusing sink from an
 * unwanted error page.
 */
#include "platform/http/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace brintle::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Lives on the stack of get(), so the pointers libcurl holds to it are good only until that call
// returns. The callbacks run inside curl_easy_perform on the same thread, hence no locking.
struct Transfer {
  CURL* curl = nullptr;
  HttpBodySink* sink = nullptr;
  HttpResponseHead head;
  bool begun = false;
  bool sinkStopped = false;
  // The body of an answer that is not passed on (an error page, a
  // redirect's text) is not read at all: the transfer ends at its first byte.
  bool bodyNotWanted = false;
  // The speed check: body bytes received since `windowStart`; a window of the
  // stall time with fewer than the minimum ends the transfer.
  std::chrono::seconds window{30};
  uint64_t minBytesPerSecond = 1;
  // Runs from construction, so time spent connecting and waiting for the head counts towards the
  // first window too.
  Clock::time_point windowStart = Clock::now();
  uint64_t windowBytes = 0;
  bool tooSlow = false;
  double bytesPerSecond = 0;
};

// Returning non-zero makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. The windows
// follow each other rather than slide, and the real elapsed time is used since calls come at
// irregular moments. With a 30 s window and a minimum of 1, 15 bytes after 30 s give 15 < 30, so
// the transfer stops at 0.5 bytes per second.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  const auto elapsed = now - t->windowStart;
  if (elapsed < t->window) return 0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (double(t->windowBytes) < double(t->minBytesPerSecond) * seconds) {
    t->tooSlow = true;
    t->bytesPerSecond = double(t->windowBytes) / seconds;
    return 1;
  }
  t->windowStart = now;
  t->windowBytes = 0;
  return 0;
}

std::optional<uint64_t> parseNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Nineteen digits always fit in 64 bits, so the loop below cannot overflow; a longer number
  // counts as absent.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// Called once per header line. It has to return the full size even for lines it ignores, since
// libcurl takes any other value as an error and ends the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response (after a 100 Continue, say)
    // Drops the fields of the earlier response so that they cannot mix with those of the final
    // one.
    t->head = HttpResponseHead{};
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "content-length") {
    t->head.contentLength = parseNumber(value);
  } else if (name == "content-range" && value.rfind("bytes ", 0) == 0) {
    value.remove_prefix(6);
    const size_t dash = value.find('-'), slash = value.find('/');
    if (dash != std::string_view::npos) t->head.rangeStart = parseNumber(value.substr(0, dash));
    if (slash != std::string_view::npos) t->head.rangeTotal = parseNumber(value.substr(slash + 1));
  }
  return size * count;
}

long statusOf(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Shared by the first body chunk and, for an empty body, by get() after the transfer. Only the
// call that runs begin() can return false, so the caller must stop on it.
bool beginIfNeeded(Transfer& t) {
  if (t.begun) return true;
  t.begun = true;
  t.head.status = statusOf(t.curl);
  if (!t.sink->begin(t.head)) t.sinkStopped = true;
  return !t.sinkStopped;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Counted before the sink sees the bytes, for the speed check in onProgress.
  t->windowBytes += n;
  const long status = statusOf(t->curl);
  if (status < 200 || status > 299) {
    t->bodyNotWanted = true;
    return 0;
  }
  if (!beginIfNeeded(*t)) return 0;
  if (!t->sink->write(data, n)) {
    t->sinkStopped = true;
    return 0;
  }
  return n;
}

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(std::string userAgent) : userAgent_(std::move(userAgent)) {
    static std::once_flag once;
    // Global setup must happen once per process, however many clients are made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  HttpResult get(const HttpRequest& request, HttpBodySink& sink) override {
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
      result.message = "cannot start an HTTP transfer";
      return result;
    }
    Transfer t;
    t.curl = curl;
    t.sink = &sink;
    char errorText[CURL_ERROR_SIZE] = {0};
    const std::string range = std::to_string(request.rangeStart) + "-";
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(request.connectTimeout.count()));
    // A zero window would judge the speed at the very first progress call, and a zero minimum
    // would never stop a silent transfer, as 0 < 0 is false.
    t.window = std::max(request.stallTimeout, std::chrono::seconds(1));
    t.minBytesPerSecond = std::max<uint64_t>(request.minBytesPerSecond, 1);
    // libcurl calls the progress function only with this switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (request.rangeStart > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());

    const CURLcode code = curl_easy_perform(curl);
    result.status = statusOf(curl);
    if (result.status >= 300 && result.status <= 399) {
      char* location = nullptr;
      // The address belongs to the handle, so it is copied before the cleanup below.
      if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
        result.redirectUrl = location;
      }
    }
    if (code == CURLE_OK) {
      result.outcome = HttpResult::Outcome::Complete;
      // An empty 2xx body never reaches onBody, so the sink gets its head here.
      if (result.status >= 200 && result.status <= 299 && !beginIfNeeded(t)) {
        result.outcome = HttpResult::Outcome::Aborted;
        result.message = "stopped by the receiver";
      }
    } else if (t.bodyNotWanted && code == CURLE_WRITE_ERROR) {
      result.outcome = HttpResult::Outcome::Complete;  // the status is the answer
    } else {
      result.message = errorText[0] ? errorText : curl_easy_strerror(code);
      // Tested before the codes: a refusing sink surfaces as CURLE_WRITE_ERROR, which would
      // otherwise end up as Failed.
      if (t.sinkStopped) {
        result.outcome = HttpResult::Outcome::Aborted;
      } else if (code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_ABORTED_BY_CALLBACK && t.tooSlow)) {
        result.outcome = HttpResult::Outcome::Stalled;
        result.bytesPerSecond = t.bytesPerSecond;
      } else if (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
                 code == CURLE_SEND_ERROR || code == CURLE_HTTP2_STREAM || code == CURLE_HTTP2) {
        result.outcome = HttpResult::Outcome::ConnectionLost;
      } else {
        result.outcome = HttpResult::Outcome::Failed;
      }
    }
    curl_easy_cleanup(curl);
    return result;
  }

 private:
  std::string userAgent_;
};

}  // namespace

std::unique_ptr<HttpClient> makeCurlHttpClient(const std::string& userAgent) {
  return std::make_unique<CurlHttpClient>(userAgent);
}

}  // namespace brintle::platform
