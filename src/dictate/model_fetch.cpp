#include "dictate/model_fetch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <stdexcept>

#include "dictate/dictate_config.h"
#include "dictate/dictate_program.h"
#include "dictate/model_store.h"
#include "protocol/events.h"
#include "runtime/child_process.h"
#include "runtime/diagnostics.h"
#include "runtime/json_output.h"
#include "runtime/sha256.h"

#ifndef BRINTLE_VERSION
#define BRINTLE_VERSION "0.0.0"
#endif

namespace brintle::dictate {

namespace fs = std::filesystem;
using platform::HttpBodySink;
using platform::HttpRequest;
using platform::HttpResponseHead;
using platform::HttpResult;
using runtime::Json;

namespace {

struct FetchError {
  std::string message;
};

std::string jsonText(const std::string& s) { return Json(s).dump(); }

std::string byteText(uint64_t n) {
  char buf[32];
  if (n >= (1ull << 30)) std::snprintf(buf, sizeof buf, "%.2f GiB", double(n) / double(1ull << 30));
  else if (n >= (1ull << 20)) std::snprintf(buf, sizeof buf, "%.1f MiB", double(n) / double(1ull << 20));
  else if (n >= 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", double(n) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
  return buf;
}

bool isHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Percent-encodes everything but unreserved characters and '/'.
std::string urlPath(const std::string& s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool isLoopbackHost(std::string host) {
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal, four parts.
  int parts = 0;
  size_t at = 0;
  while (at <= host.size()) {
    const size_t dot = std::min(host.find('.', at), host.size());
    const std::string p = host.substr(at, dot - at);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255) {
      return false;
    }
    if (parts == 0 && p != "127") return false;
    ++parts;
    at = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4;
}

// An open file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// One file's bytes arriving: appended to the part file, hashed, counted.
class FileSink : public HttpBodySink {
 public:
  FileSink(int fd, runtime::Sha256& hash, uint64_t& have, uint64_t limit, const std::function<void(uint64_t)>& onBytes)
      : fd_(fd), hash_(hash), have_(have), limit_(limit), onBytes_(onBytes) {}

  bool begin(const HttpResponseHead& head) override {
    if (head.status == 206) {
      if (head.rangeStart != have_) {
        error = "the server sent a different part of the file than asked for";
        return false;
      }
    } else if (have_ > 0) {  // the whole file again: start over
      if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
        error = std::string("cannot restart the file: ") + std::strerror(errno);
        return false;
      }
      hash_ = runtime::Sha256();
      have_ = 0;
    }
    if (head.contentLength && have_ + *head.contentLength > limit_) {
      error = "the server announces " + byteText(have_ + *head.contentLength) + ", more than the " +
              byteText(limit_) + " expected";
      return false;
    }
    return true;
  }

  bool write(const char* data, size_t size) override {
    if (have_ + size > limit_) {
      error = "the file is larger than the " + byteText(limit_) + " expected";
      return false;
    }
    for (size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
      }
      done += size_t(n);
    }
    hash_.update(data, size);
    have_ += size;
    onBytes_(size);
    return true;
  }

  std::string error;

 private:
  int fd_;
  runtime::Sha256& hash_;
  uint64_t& have_;
  uint64_t limit_;
  const std::function<void(uint64_t)>& onBytes_;
};

// A small body kept in memory, up to a limit.
class TextSink : public HttpBodySink {
 public:
  explicit TextSink(uint64_t limit) : limit_(limit) {}
  bool begin(const HttpResponseHead& head) override {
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
  HttpResult get(std::string url, uint64_t rangeStart, HttpBodySink& sink, const std::string& what);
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
  fs::path staging_;
  uint64_t totalDone_ = 0;
  std::optional<uint64_t> totalSize_;
};

HttpResult Fetcher::get(std::string url, uint64_t rangeStart, HttpBodySink& sink, const std::string& what) {
  for (int hop = 0;; ++hop) {
    if (auto problem = urlProblem(url, plainLoopback_)) {
      throw FetchError{what + ": refused to follow the hub to " + jsonText(url) + " (" + *problem + ")"};
    }
    HttpRequest req;
    req.url = url;
    req.rangeStart = rangeStart;
    req.stallTimeout = env_.limits.stallTimeout;
    req.connectTimeout = env_.limits.stallTimeout;
    HttpResult r = env_.http->get(req, sink);
    if (r.outcome != HttpResult::Outcome::Complete || r.status < 300 || r.status > 399) return r;
    if (r.redirectUrl.empty()) throw FetchError{what + ": the hub answered HTTP " + std::to_string(r.status) + " without a new address"};
    if (hop + 1 > env_.limits.redirects) {
      throw FetchError{what + ": more than " + std::to_string(env_.limits.redirects) + " redirects in a row"};
    }
    url = r.redirectUrl;
  }
}

std::string stalledText(const FetchLimits& l, const std::string& hub) {
  return "no data from " + hub + " for " + std::to_string(l.stallTimeout.count()) +
         " s: the server stalled or cannot be reached (run the command again to resume)";
}

void Fetcher::fetchFile(const HubFile& f) {
  const fs::path final = staging_ / "model" / f.name;
  const fs::path part = staging_ / "parts" / f.name;
  const uint64_t room = totalDone_ < env_.limits.totalBytes ? env_.limits.totalBytes - totalDone_ : 0;
  const uint64_t limit = std::min(f.size ? *f.size : env_.limits.fileBytes, room);
  std::error_code ec;

  // A file finished by an earlier run counts once it still checks out.
  if (fs::is_regular_file(final, ec)) {
    bool good = !f.size || fs::file_size(final, ec) == *f.size;
    if (good && f.sha256) {
      runtime::Sha256 h;
      Fd in{open(final.c_str(), O_RDONLY | O_CLOEXEC)};
      char buf[1 << 16];
      ssize_t n;
      while (in.fd >= 0 && (n = read(in.fd, buf, sizeof buf)) > 0) h.update(buf, size_t(n));
      good = in.fd >= 0 && h.finishHex() == *f.sha256;
    }
    if (good) {
      const uint64_t size = fs::file_size(final, ec);
      totalDone_ += size;
      log(f.name + ": already downloaded (" + byteText(size) + ")");
      report(f.name, size, f.size);
      return;
    }
    fs::remove(final, ec);
  }

  Fd out{open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
  if (out.fd < 0) throw FetchError{"cannot write " + part.string() + ": " + std::strerror(errno)};
  struct stat st{};
  fstat(out.fd, &st);
  if (!S_ISREG(st.st_mode)) throw FetchError{part.string() + " is not a regular file"};
  uint64_t have = uint64_t(st.st_size);
  runtime::Sha256 hash;
  if (have > limit) {
    if (ftruncate(out.fd, 0) != 0) throw FetchError{"cannot truncate " + part.string()};
    have = 0;
  }
  // The bytes of an earlier run are hashed again; the rest is asked for.
  if (have > 0) {
    char buf[1 << 16];
    uint64_t left = have;
    while (left > 0) {
      const ssize_t n = read(out.fd, buf, size_t(std::min<uint64_t>(left, sizeof buf)));
      if (n <= 0) throw FetchError{"cannot read " + part.string()};
      hash.update(buf, size_t(n));
      left -= uint64_t(n);
    }
  }
  if (lseek(out.fd, off_t(have), SEEK_SET) < 0) throw FetchError{"cannot seek in " + part.string()};
  bool resumedRun = have > 0;
  if (resumedRun) log(f.name + ": resuming at " + byteText(have));
  else log(f.name + ": downloading" + (f.size ? " (" + byteText(*f.size) + ")" : std::string()));

  const uint64_t totalBefore = totalDone_;
  const std::function<void(uint64_t)> onBytes = [&](uint64_t) {
    totalDone_ = totalBefore + have;
    report(f.name, have, f.size);
  };
  const std::string url = hub_ + "/" + opt_.modelId + "/resolve/main/" + urlPath(f.name);
  int resumes = 0;
  for (;;) {
    if (!f.size || have < *f.size) {
      FileSink sink(out.fd, hash, have, limit, onBytes);
      const HttpResult r = get(url, have, sink, f.name);
      if (!sink.error.empty()) throw FetchError{f.name + ": " + sink.error};
      using O = HttpResult::Outcome;
      if (r.outcome == O::Complete && r.status == 416 && have > 0) {
        // The stored part does not fit the file any more: start over.
        if (ftruncate(out.fd, 0) != 0 || lseek(out.fd, 0, SEEK_SET) != 0) throw FetchError{"cannot truncate " + part.string()};
        hash = runtime::Sha256();
        have = 0;
        resumedRun = false;
        continue;
      }
      if (r.outcome == O::Complete && r.status == 404) {
        throw FetchError{f.name + ": not found on the hub (HTTP 404), though the listing names it"};
      }
      if (r.outcome == O::Complete && (r.status < 200 || r.status > 299)) {
        throw FetchError{f.name + ": the hub answered HTTP " + std::to_string(r.status)};
      }
      if (r.outcome == O::Stalled) throw FetchError{f.name + ": " + stalledText(env_.limits, hub_)};
      if (r.outcome == O::ConnectionLost) {
        if (++resumes > env_.limits.resumes) throw FetchError{f.name + ": the connection was lost (" + r.message + "); run the command again to resume"};
        log(f.name + ": connection lost at " + byteText(have) + ", resuming");
        resumedRun = resumedRun || have > 0;
        continue;
      }
      if (r.outcome != O::Complete) throw FetchError{f.name + ": " + r.message};
    }
    if (f.size && have != *f.size) {
      throw FetchError{f.name + ": received " + std::to_string(have) + " bytes, the listing says " + std::to_string(*f.size)};
    }
    if (f.sha256) {
      runtime::Sha256 copy = hash;
      const std::string got = copy.finishHex();
      if (got != *f.sha256) {
        if (resumedRun) {
          // The stored part may come from an older upload: once more from the start.
          log(f.name + ": checksum differs after resuming; downloading it again");
          if (ftruncate(out.fd, 0) != 0 || lseek(out.fd, 0, SEEK_SET) != 0) throw FetchError{"cannot truncate " + part.string()};
          hash = runtime::Sha256();
          have = 0;
          resumedRun = false;
          continue;
        }
        close(out.fd);
        out.fd = -1;
        fs::remove(part, ec);
        throw FetchError{f.name + ": SHA-256 " + got + " does not match the hub's " + *f.sha256 +
                         "; the download was refused"};
      }
    }
    break;
  }
  if (fsync(out.fd) != 0) throw FetchError{"cannot write " + part.string() + ": " + std::strerror(errno)};
  close(out.fd);
  out.fd = -1;
  fs::rename(part, final, ec);
  if (ec) throw FetchError{"cannot move " + part.string() + " into place: " + ec.message()};
  totalDone_ = totalBefore + have;
  log(f.name + ": done (" + byteText(have) + (f.sha256 ? ", SHA-256 verified)" : ")"));
}

bool wanted(const std::string& name) {
  if (name.find('/') != std::string::npos) return false;
  for (const char* ext : {".safetensors", ".json", ".txt"}) {
    const size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// Replaces `target` (when it exists) by `fresh` in one step where the file
// system allows it; the old model ends up at `fresh` and is removed.
void swapInto(const fs::path& fresh, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(fresh, target, ec);
    if (ec) throw FetchError{"cannot move the model into " + target.string() + ": " + ec.message()};
    return;
  }
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    // No atomic exchange here: move the old one aside first.
    const fs::path aside = target.parent_path() / ("." + target.filename().string() + ".old");
    fs::remove_all(aside, ec);
    fs::rename(target, aside, ec);
    if (ec) throw FetchError{"cannot move the installed model aside: " + ec.message()};
    fs::rename(fresh, target, ec);
    if (ec) {
      std::error_code back;
      fs::rename(aside, target, back);
      throw FetchError{"cannot move the model into " + target.string() + ": " + ec.message()};
    }
    fs::remove_all(aside, ec);
    return;
  }
  fs::remove_all(fresh, ec);
}

FetchOutcome Fetcher::run() {
  FetchOutcome out;
  int lockFd = -1;
  try {
    if (auto problem = modelIdProblem(opt_.modelId)) throw FetchError{jsonText(opt_.modelId) + ": " + *problem};
    hub_ = opt_.hubUrl;
    while (hub_.size() > 1 && hub_.back() == '/') hub_.pop_back();
    if (hub_.find_first_of("?#") != std::string::npos) throw FetchError{"--hub-url must not hold a query or fragment"};
    plainLoopback_ = hub_.rfind("http://", 0) == 0;
    if (auto problem = urlProblem(hub_ + "/", plainLoopback_)) throw FetchError{"--hub-url " + jsonText(hub_) + ": " + *problem};
    out.variant = opt_.variant;
    if (out.variant.empty()) {
      const std::string name = opt_.modelId.substr(opt_.modelId.find('/') + 1);
      out.variant = name.find("1.7B") != std::string::npos || name.find("1.7b") != std::string::npos ? "1.7b" : "0.6b";
    }
    const auto target = installedModelPath(opt_.modelId, env_.env);
    if (!target) throw FetchError{"no data directory: neither XDG_DATA_HOME nor HOME is set"};
    const fs::path ownerDir = target->parent_path();
    const std::string name = target->filename().string();
    std::error_code ec;
    fs::create_directories(ownerDir, ec);
    if (ec) throw FetchError{"cannot create " + ownerDir.string() + ": " + ec.message()};
    const fs::path lockPath = ownerDir / ("." + name + ".lock");
    lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) throw FetchError{"cannot create " + lockPath.string() + ": " + std::strerror(errno)};
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) throw FetchError{"another download of " + opt_.modelId + " is running"};
    staging_ = ownerDir / ("." + name + ".download");

    // The listing.
    log("asking " + hub_ + " for " + opt_.modelId);
    TextSink listingSink(env_.limits.listingBytes);
    const HttpResult lr = get(hub_ + "/api/models/" + opt_.modelId + "?blobs=true", 0, listingSink, "the listing");
    using O = HttpResult::Outcome;
    if (listingSink.tooLarge) throw FetchError{"the hub's listing is larger than " + byteText(env_.limits.listingBytes)};
    if (lr.outcome == O::Stalled) throw FetchError{stalledText(env_.limits, hub_)};
    if (lr.outcome != O::Complete) throw FetchError{"cannot reach " + hub_ + ": " + lr.message};
    if (lr.status == 404 || lr.status == 401) {
      throw FetchError{"no model " + opt_.modelId + " on " + hub_ + " (HTTP " + std::to_string(lr.status) +
                       "; check the name, private models are not supported)"};
    }
    if (lr.status < 200 || lr.status > 299) throw FetchError{"the hub answered HTTP " + std::to_string(lr.status) + " for the listing"};
    std::string revision;
    std::vector<HubFile> listed;
    try {
      listed = parseHubListing(listingSink.text, &revision);
    } catch (const std::runtime_error& e) {
      throw FetchError{"refused the hub's listing of " + opt_.modelId + ": " + e.what()};
    }

    std::vector<HubFile> files;
    bool weights = false;
    for (const HubFile& f : listed) {
      if (!wanted(f.name)) continue;
      if (f.size && *f.size > env_.limits.fileBytes) {
        throw FetchError{f.name + " is " + byteText(*f.size) + ", more than the limit of " + byteText(env_.limits.fileBytes)};
      }
      weights = weights || (f.name.size() > 12 && f.name.compare(f.name.size() - 12, 12, ".safetensors") == 0);
      files.push_back(f);
    }
    std::vector<std::string> missing;
    for (const char* need : {"vocab.json", "merges.txt", "tokenizer_config.json"}) {
      bool found = false;
      for (const HubFile& f : files) found = found || f.name == need;
      if (!found) missing.push_back(need);
    }
    if (!weights) missing.insert(missing.begin(), "*.safetensors");
    if (!missing.empty()) {
      std::string list;
      for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
      throw FetchError{opt_.modelId + " is not a Qwen3-ASR checkpoint in the MLX layout: it has no " + list};
    }
    uint64_t sum = 0;
    bool allSized = true;
    for (const HubFile& f : files) {
      if (f.size) sum += *f.size;
      else allSized = false;
    }
    if (sum > env_.limits.totalBytes) throw FetchError{"the model is " + byteText(sum) + ", more than the limit of " + byteText(env_.limits.totalBytes)};
    if (allSized) totalSize_ = sum;
    log(std::to_string(files.size()) + " files" + (allSized ? ", " + byteText(sum) : std::string()) + " to " +
        target->string());

    // The staging directory, resumed when it belongs to the same revision.
    const fs::path revisionFile = staging_ / "revision";
    if (fs::exists(staging_, ec)) {
      std::string had;
      if (FILE* rf = std::fopen(revisionFile.c_str(), "re")) {
        char buf[128] = {0};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, rf);
        had.assign(buf, n);
        std::fclose(rf);
      }
      if (had != revision) fs::remove_all(staging_, ec);
    }
    fs::create_directories(staging_ / "parts", ec);
    fs::create_directories(staging_ / "model", ec);
    if (ec) throw FetchError{"cannot create " + staging_.string() + ": " + ec.message()};
    if (FILE* rf = std::fopen(revisionFile.c_str(), "we")) {
      std::fwrite(revision.data(), 1, revision.size(), rf);
      std::fclose(rf);
    }
    // Files of the staged model that the listing no longer names go.
    std::set<std::string> keep;
    for (const HubFile& f : files) keep.insert(f.name);
    for (const auto& e : fs::directory_iterator(staging_ / "model", ec)) {
      if (!keep.count(e.path().filename().string())) fs::remove_all(e.path(), ec);
    }

    for (const HubFile& f : files) fetchFile(f);

    log("checking that the model loads (variant " + out.variant + ")");
    if (env_.check) {
      if (auto problem = env_.check(staging_ / "model", out.variant)) {
        throw FetchError{"the downloaded model does not load: " + *problem +
                         (opt_.variant.empty() && problem->find("variant") != std::string::npos
                              ? " (choose the size with --variant 0.6b|1.7b)"
                              : "") +
                         "; the files stay in " + staging_.string()};
      }
    }
    swapInto(staging_ / "model", *target);
    fs::remove_all(staging_, ec);
    out.ok = true;
    out.installedDir = *target;
  } catch (const FetchError& e) {
    out.ok = false;
    out.message = e.message;
  } catch (const std::exception& e) {
    out.ok = false;
    out.message = e.what();
  }
  if (lockFd >= 0) close(lockFd);
  return out;
}

}  // namespace

std::optional<std::string> hubFileNameProblem(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name.size() > 1024) return "a name longer than 1024 bytes";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "a control character";
  }
  if (name.find('\\') != std::string::npos) return "a backslash";
  if (name.find("..") != std::string::npos) return "\"..\" in it";
  if (name.front() == '/') return "an absolute path";
  size_t at = 0;
  for (;;) {
    const size_t slash = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, slash - at);
    if (part.empty()) return "an empty path component";
    if (part == ".") return "a \".\" component";
    if (part.size() > 255) return "a component longer than 255 bytes";
    if (slash == name.size()) break;
    at = slash + 1;
  }
  // Belt and braces: the name must stay inside a directory it is joined to.
  const fs::path base("/m");
  const fs::path joined = (base / name).lexically_normal();
  const fs::path rel = joined.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return "a path outside the model's directory";
  return std::nullopt;
}

std::optional<std::string> urlProblem(const std::string& url, bool plainLoopback) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return "not an http:// or https:// address";
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return "not an http:// or https:// address";
  const size_t hostStart = sep + 3;
  const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  const std::string authority = url.substr(hostStart, hostEnd - hostStart);
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return "a control character or blank in the address";
  }
  if (authority.find('@') != std::string::npos) return "user information in the address";
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return "a malformed host";
    const std::string port = host.substr(close + 1);
    if (!port.empty() && (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return "a malformed port";
    }
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
    if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return "a malformed port";
    host.resize(colon);
  }
  if (host.empty()) return "no host";
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    if (plainLoopback && isLoopbackHost(host)) return std::nullopt;
    return plainLoopback ? "plain HTTP is allowed only to the loopback address"
                         : "plain HTTP is allowed only for a hub on the loopback address";
  }
  return "not an http:// or https:// address";
}

std::vector<HubFile> parseHubListing(const std::string& text, std::string* revision) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error&) {
    throw std::runtime_error("not valid JSON");
  }
  if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  if (revision) {
    revision->clear();
    if (auto it = doc.find("sha"); it != doc.end() && it->is_string()) {
      const std::string s = it->get<std::string>();
      if (s.size() <= 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos) *revision = s;
    }
  }
  const auto siblings = doc.find("siblings");
  if (siblings == doc.end() || !siblings->is_array()) throw std::runtime_error("no \"siblings\" list");
  std::vector<HubFile> files;
  std::set<std::string> seen;
  auto sizeOf = [](const Json& v, const std::string& name) -> std::optional<uint64_t> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number_unsigned()) throw std::runtime_error("the size of " + jsonText(name) + " is not a whole number");
    return v.get<uint64_t>();
  };
  for (const Json& s : *siblings) {
    if (!s.is_object()) throw std::runtime_error("a sibling that is not an object");
    const auto rf = s.find("rfilename");
    if (rf == s.end() || !rf->is_string()) throw std::runtime_error("a sibling without \"rfilename\"");
    HubFile f;
    f.name = rf->get<std::string>();
    if (auto problem = hubFileNameProblem(f.name)) {
      throw std::runtime_error("the file name " + jsonText(f.name) + " has " + *problem);
    }
    if (!seen.insert(f.name).second) throw std::runtime_error("the file " + jsonText(f.name) + " is listed twice");
    if (auto it = s.find("size"); it != s.end()) f.size = sizeOf(*it, f.name);
    if (auto lfs = s.find("lfs"); lfs != s.end() && lfs->is_object()) {
      if (auto it = lfs->find("size"); it != lfs->end()) {
        const auto lfsSize = sizeOf(*it, f.name);
        if (f.size && lfsSize && *f.size != *lfsSize) throw std::runtime_error("two sizes for " + jsonText(f.name));
        if (lfsSize) f.size = lfsSize;
      }
      if (auto it = lfs->find("sha256"); it != lfs->end() && !it->is_null()) {
        std::string h = it->is_string() ? it->get<std::string>() : "";
        for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (!isHex64(h)) throw std::runtime_error("the SHA-256 of " + jsonText(f.name) + " is not 64 hex digits");
        f.sha256 = h;
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

FetchOutcome fetchModel(const FetchOptions& options, FetchEnvironment& env) {
  if (!env.http) return FetchOutcome{false, "no HTTP client", {}, {}};
  return Fetcher(options, env).run();
}

bool isFetchModelRequest(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--fetch-model" || a.rfind("--fetch-model=", 0) == 0) return true;
  }
  return false;
}

namespace {

constexpr const char* kPrefix = "[brintle-dictate] ";

// Loads the model with `brintle-speech-mlx serve` and ends it again: a
// "ready" event means it loaded; an "error" event carries the reason.
std::optional<std::string> loadCheck(const std::string& program, const fs::path& dir, const std::string& variant) {
  runtime::ChildLaunch launch;
  launch.program = program;
  launch.args = {"serve", "--model-dir", dir.string(), "--variant", variant};
  launch.errorOutput = runtime::ChildLaunch::ErrorOutput::Discard;
  std::unique_ptr<runtime::ChildProcess> child;
  try {
    child = runtime::ChildProcess::spawn(launch);
  } catch (const runtime::ChildProcessError& e) {
    return std::string("cannot run ") + program + ": " + e.what();
  }
  child->closeInput();  // the end of input ends serve once it is ready
  bool ready = false;
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!child->outputEnded()) {
    if (std::chrono::steady_clock::now() > deadline) {
      child->sendSignal(SIGKILL);
      return "loading took longer than 10 minutes";
    }
    pollfd p{child->outputFd(), POLLIN, 0};
    poll(&p, 1, 1000);
    for (const std::string& line : child->readLines()) {
      const std::optional<protocol::Event> ev = protocol::parseEvent(line);
      if (!ev) continue;
      if (ev->kind == protocol::Event::Kind::Ready) ready = true;
      if (ev->kind == protocol::Event::Kind::Error && error.empty()) {
        error = ev->object.value(protocol::key::message, ev->object.value(protocol::key::code, std::string("error")));
        // The loader names the model by an identifier of its own; the
        // reason after it is what tells the user something.
        if (error.rfind("Failed to load model '", 0) == 0) {
          if (const size_t at = error.find("': "); at != std::string::npos) error = error.substr(at + 3);
        }
      }
    }
  }
  const auto status = child->waitFor(std::chrono::seconds(30));
  if (!ready) return error.empty() ? "brintle-speech-mlx ended (" + (status ? status->describe() : std::string("still running")) + ") before the model was ready" : error;
  return std::nullopt;
}

// "[#########.........]  45%  312.0 MiB / 688.1 MiB  model.safetensors"
std::string progressLine(const FetchProgress& p) {
  const uint64_t done = p.totalSize ? p.totalDone : p.fileDone;
  const std::optional<uint64_t> size = p.totalSize ? p.totalSize : p.fileSize;
  std::string line;
  if (size && *size > 0) {
    const double f = std::min(1.0, double(done) / double(*size));
    const int width = 30, filled = int(f * width);
    line = "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.') + "] ";
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3d%%", int(f * 100));
    line += pct;
    line += "  " + byteText(done) + " / " + byteText(*size);
  } else {
    line = byteText(done);
  }
  return line + "  " + p.file;
}

// The download on the dictation panel (`brintle-speech overlay`) when there
// is a desktop; nothing happens without one or when the panel cannot start.
class PanelProgress {
 public:
  PanelProgress(const std::optional<std::string>& speechProgram) {
    const char* display = std::getenv("DISPLAY");
    if (!speechProgram || !display || !*display) return;
    runtime::ChildLaunch launch;
    launch.program = *speechProgram;
    launch.args = {"overlay"};
    launch.errorOutput = runtime::ChildLaunch::ErrorOutput::Discard;
    launch.ownProcessGroup = true;
    try {
      overlay_ = runtime::ChildProcess::spawn(launch);
    } catch (const runtime::ChildProcessError&) {
    }
  }
  ~PanelProgress() {
    if (!overlay_) return;
    overlay_->writeLine(Json{{"cmd", "hide"}}.dump());
    overlay_->closeInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (overlay_->hasPendingInput() && overlay_->inputFd() >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{overlay_->inputFd(), POLLOUT, 0};
      poll(&p, 1, 100);
      overlay_->flushInput();
    }
    overlay_->waitFor(std::chrono::seconds(3));  // then the destructor ends it
  }
  // At most four times a second, except when `force`.
  void show(const std::string& title, const std::string& text, std::optional<double> level, bool force) {
    if (!overlay_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    Json cmd = {{"cmd", "show"}, {"state", "loading"}, {"title", title}, {"text", text}};
    if (level) cmd["level"] = std::clamp(*level, 0.0, 1.0);
    overlay_->writeLine(cmd.dump());
    overlay_->flushInput();
  }

 private:
  std::unique_ptr<runtime::ChildProcess> overlay_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int runFetchModelProgram(const std::vector<std::string>& args, platform::HttpClient& http) {
  FetchOptions opt;
  std::string mlxProgram, speechProgram;
  bool haveId = false;
  auto usage = [](const std::string& text) {
    runtime::writeStderrLine(kPrefix, text);
    runtime::writeStderrLine(kPrefix, "usage: brintle-dictate --fetch-model OWNER/NAME [--hub-url URL] [--variant 0.6b|1.7b] [--mlx-program PATH]");
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value = splitJoinedValue(name);
    if (name != "--fetch-model" && name != "--hub-url" && name != "--variant" && name != "--mlx-program" &&
        name != "--speech-program") {
      return usage("with --fetch-model only --hub-url, --variant, --mlx-program and --speech-program are allowed, not " +
                   jsonText(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return usage(name + " needs a value");
      value = args[++i];
    }
    if (name == "--fetch-model") {
      opt.modelId = *value;
      haveId = true;
    } else if (name == "--hub-url") {
      opt.hubUrl = *value;
    } else if (name == "--variant") {
      if (*value != "0.6b" && *value != "1.7b") return usage("--variant must be \"0.6b\" or \"1.7b\"");
      opt.variant = *value;
    } else if (name == "--mlx-program") {
      mlxProgram = *value;
    } else {
      speechProgram = *value;
    }
  }
  if (!haveId) return usage("--fetch-model needs OWNER/NAME");
  if (auto problem = modelIdProblem(opt.modelId)) return usage(jsonText(opt.modelId) + ": " + *problem);

  FetchEnvironment env;
  env.http = &http;
  env.env = [](const std::string& n) -> std::optional<std::string> {
    const char* v = std::getenv(n.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  if (const char* s = std::getenv("BRINTLE_FETCH_STALL_SECONDS")) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 1 || v > 3600) return usage("BRINTLE_FETCH_STALL_SECONDS must be 1 to 3600");
    env.limits.stallTimeout = std::chrono::seconds(v);
  }
  const auto mlx = findProgram(mlxProgram, "brintle-speech-mlx");
  if (!mlx) {
    runtime::writeStderrLine(kPrefix, "error: cannot find brintle-speech-mlx (beside brintle-dictate or on PATH), which checks the model");
    return 1;
  }
  PanelProgress panel(findProgram(speechProgram, "brintle-speech"));
  env.check = [&, program = *mlx](const fs::path& dir, const std::string& variant) {
    panel.show("Checking the speech model", opt.modelId, std::nullopt, true);
    return loadCheck(program, dir, variant);
  };
  const bool terminal = isatty(STDERR_FILENO) == 1;
  bool barShown = false;
  auto clearBar = [&] {
    if (barShown) std::fputs("\r\033[K", stderr);
    barShown = false;
  };
  env.log = [&](const std::string& line) {
    clearBar();
    runtime::writeStderrLine(kPrefix, line);
  };
  auto lastDraw = std::chrono::steady_clock::time_point{};
  env.progress = [&](const FetchProgress& p) {
    const uint64_t done = p.totalSize ? p.totalDone : p.fileDone;
    const std::optional<uint64_t> size = p.totalSize ? p.totalSize : p.fileSize;
    std::optional<double> fraction;
    if (size && *size > 0) fraction = double(done) / double(*size);
    panel.show("Downloading the speech model",
               opt.modelId + " \u2014 " + byteText(done) + (size ? " of " + byteText(*size) : std::string()), fraction,
               /*force=*/size && done >= *size);
    if (!terminal) return;
    const auto now = std::chrono::steady_clock::now();
    if (barShown && now - lastDraw < std::chrono::milliseconds(100)) return;
    lastDraw = now;
    std::fprintf(stderr, "\r\033[K%s", progressLine(p).c_str());
    std::fflush(stderr);
    barShown = true;
  };
  const FetchOutcome r = fetchModel(opt, env);
  clearBar();
  if (!r.ok) {
    runtime::writeStderrLine(kPrefix, "error: " + r.message);
    return 1;
  }
  runtime::writeStderrLine(kPrefix, "installed " + opt.modelId + " in " + r.installedDir.string());
  std::cout << "Use it with \"model\": \"" << opt.modelId << "\""
            << (r.variant == "1.7b" ? ", \"variant\": \"1.7b\"" : "")
            << " in ~/.config/brintle-dictate/config.json, or --model-dir " << r.installedDir.string()
            << (r.variant == "1.7b" ? " --variant 1.7b" : "") << std::endl;
  return 0;
}

}  // namespace brintle::dictate
