// The download of a model's files: a listing or a file fetched from the hub
// with the redirects followed by hand (each hop checked, a limited number in a
// row), a file written under a temporary name in the staging directory, hashed
// while it arrives, resumed with an HTTP Range after a dropped connection or
// from an earlier run's part file, and moved into the staged model once whole
// and verified (size as listed; SHA-256 or git blob id, digestProblem). `Fetcher::run` (model_fetch.cpp)
// drives a whole download. Internal to the fetch; one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dictate/fetch_support.h"
#include "dictate/model_fetch.h"
#include "dictate/model_install.h"
#include "platform/http/http_client.h"

namespace brintle::dictate {

// A small body kept in memory, up to a limit.
class TextSink : public platform::HttpBodySink {
 public:
  explicit TextSink(uint64_t limit) : limit_(limit) {}
  bool begin(const platform::HttpResponseHead& head) override {
    text.clear();
    if (head.contentLength && *head.contentLength > limit_) {
      tooLarge = true;
      return false;
    }
    return true;
  }
  bool write(const char* data, size_t size) override {
    if (text.size() + size > limit_) {
      tooLarge = true;
      return false;
    }
    text.append(data, size);
    return true;
  }
  std::string text;
  bool tooLarge = false;

 private:
  uint64_t limit_;
};

class Fetcher {
 public:
  Fetcher(const FetchOptions& o, FetchEnvironment& e) : opt_(o), env_(e) {}

  FetchOutcome run();

 private:
  // GET `url`, following redirects by hand. Returns the final, non-3xx
  // result; throws for a refused or endless redirect.
  platform::HttpResult get(std::string url, uint64_t rangeStart, platform::HttpBodySink& sink, const std::string& what);
  void fetchFile(const HubFile& f);
  void log(const std::string& line) {
    if (env_.log) env_.log(line);
  }
  void report(const std::string& file, uint64_t fileDone, std::optional<uint64_t> fileSize) {
    if (!env_.progress) return;
    env_.progress(FetchProgress{file, fileDone, fileSize, totalDone_, totalSize_});
  }

  const FetchOptions& opt_;
  FetchEnvironment& env_;
  std::string hub_;
  bool plainLoopback_ = false;
  ModelDir owner_, staging_, parts_, model_;
  uint64_t totalDone_ = 0;
  std::optional<uint64_t> totalSize_;
};

// Why the file open at `fd` is not the listed one (its SHA-256, else its git
// blob id); nothing when it is. Reads it from the start.
std::optional<std::string> digestProblem(const HubFile& f, int fd);

// The message for a transfer that stalled (nothing arrived) or trickled
// (`bytesPerSecond` above zero, less than the limit's minimum).
std::string stalledText(const FetchLimits& l, const std::string& hub, double bytesPerSecond);

}  // namespace brintle::dictate
