// HttpClient: one HTTP GET at a time, the body streamed to a sink. Redirects
// are not followed: a 3xx answer comes back with the absolute address it
// names, so the caller decides which addresses it trusts. Implementations:
// libcurl (curl_http_client.h) and the fakes of the tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brintle::platform {

struct HttpRequest {
  std::string url;
  // When above zero, only the bytes from this offset on are asked for (a
  // Range request); the server may still send the whole body.
  uint64_t rangeStart = 0;
  // A transfer that receives fewer than `minBytesPerSecond` on average over
  // this long (nothing at all, say) is given up (Stalled).
  std::chrono::seconds stallTimeout{30};
  uint64_t minBytesPerSecond = 1;
  std::chrono::seconds connectTimeout{30};
};

// The head of a response with a 2xx status.
struct HttpResponseHead {
  long status = 0;
  std::optional<uint64_t> contentLength;
  // The first byte of a partial (206) answer, from its Content-Range.
  std::optional<uint64_t> rangeStart;
  // The total size a Content-Range names ("bytes a-b/total").
  std::optional<uint64_t> rangeTotal;
};

class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // Once per 2xx response, before its first body byte (also for an empty
  // body). False ends the transfer (Aborted).
  virtual bool begin(const HttpResponseHead& head) = 0;
  // Body bytes in order. False ends the transfer (Aborted).
  virtual bool write(const char* data, size_t size) = 0;
};

struct HttpResult {
  enum class Outcome {
    Complete,        // a whole response arrived (any status)
    Stalled,         // too little arrived over the stall time, or no connection in time
    ConnectionLost,  // the connection ended before the response was whole
    Aborted,         // the sink said stop
    Failed,          // anything else: no such host, TLS, certificate, protocol
  };
  Outcome outcome = Outcome::Failed;
  long status = 0;          // 0 when no status line arrived
  std::string redirectUrl;  // for a 3xx with a Location: the absolute address
  std::string message;      // for anything but Complete: what went wrong
  // For Stalled: the bytes per second that arrived over the stall time (0
  // when nothing did).
  double bytesPerSecond = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Bodies of non-2xx answers are never passed to `sink`; the transfer ends
  // once their head is in (Complete with the status).
  virtual HttpResult get(const HttpRequest& request, HttpBodySink& sink) = 0;
};

}  // namespace brintle::platform
