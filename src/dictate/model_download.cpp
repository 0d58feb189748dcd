/*
 * Downloads one listed file at a time and lets it into the staged model only once its digest
 * matches. fetchFile keeps a finished file or picks up a part file, then loops: get follows
 * redirects and streams the body into a FileSink, which writes, hashes and counts through
 * references to fetchFile's own variables. That count is also the start of the next range request,
 * so file offset, hash and count must stay in step, and a restart has to reset all three.
 * totalDone_ carries the progress from file to file.
 */
#include "dictate/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dictate/dictate_config.h"
#include "dictate/file_digest.h"
#include "dictate/model_listing.h"

namespace brintle::dictate {

namespace fs = std::filesystem;
using platform::HttpBodySink;
using platform::HttpRequest;
using platform::HttpResponseHead;
using platform::HttpResult;

namespace {

// Percent-encodes everything but unreserved characters and '/'.
std::string urlPath(const std::string& s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(char(c));
    } else {
      // A space becomes "%20". The loop variable is unsigned so that a byte above 127 still gives
      // an index from 0 to 15.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One file's bytes arriving: appended to the part file, hashed, counted.
class FileSink : public HttpBodySink {
 public:
  // The hash and the count are references, so fetchFile still knows what arrived when a transfer
  // breaks off. The descriptor must already stand at offset `have`.
  FileSink(int fd, FileDigest& hash, uint64_t& have, uint64_t limit, const std::function<void(uint64_t)>& onBytes)
      : fd_(fd), hash_(hash), have_(have), limit_(limit), onBytes_(onBytes) {}

  bool begin(const HttpResponseHead& head) override {
    if (head.status == 206) {
      // The body is appended as it comes, so a range starting anywhere but at the held length
      // would leave a gap or repeat bytes.
      if (head.rangeStart != have_) {
        error = "the server sent a different part of the file than asked for";
        return false;
      }
    } else if (have_ > 0) {  // the whole file again: start over
      if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
        error = std::string("cannot restart the file: ") + std::strerror(errno);
        return false;
      }
      hash_ = FileDigest();
      have_ = 0;
    }
    // The announced length covers only this response, so the held bytes are added: 600 held and
    // 400 announced are compared with the limit as 1000.
    if (head.contentLength && have_ + *head.contentLength > limit_) {
      const auto [announced, expected] = byteTexts(have_ + *head.contentLength, limit_);
      error = "the server announces " + announced + ", more than the " + expected + " expected";
      return false;
    }
    return true;
  }

  bool write(const char* data, size_t size) override {
    // Tested for each piece too, since a response may announce no length. A piece that would pass
    // the limit is not written at all.
    if (have_ + size > limit_) {
      error = "the file is larger than the " + byteText(limit_) + " expected";
      return false;
    }
    for (size_t done = 0; done < size;) {
      // write() may take fewer bytes than offered; the loop goes on from `done`.
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
      }
      done += size_t(n);
    }
    // Only a fully written piece is hashed and counted. The callback comes last because the one
    // fetchFile passes reads the updated count.
    hash_.update(data, size);
    have_ += size;
    onBytes_(size);
    return true;
  }

  std::string error;

 private:
  int fd_;
  FileDigest& hash_;
  uint64_t& have_;
  uint64_t limit_;
  const std::function<void(uint64_t)>& onBytes_;
};

}  // namespace

HttpResult Fetcher::get(std::string url, uint64_t rangeStart, HttpBodySink& sink, const std::string& what) {
  for (int hop = 0;; ++hop) {
    // The first address goes through the same check as each redirect target, before a request is
    // made to it.
    if (auto problem = urlProblem(url, plainLoopback_)) {
      throw FetchError{what + ": refused to follow the hub to " + jsonText(url) + " (" + *problem + ")"};
    }
    HttpRequest req;
    req.url = url;
    req.rangeStart = rangeStart;
    req.stallTimeout = env_.limits.stallTimeout;
    req.minBytesPerSecond = env_.limits.minBytesPerSecond;
    req.connectTimeout = env_.limits.stallTimeout;
    HttpResult r = env_.http->get(req, sink);
    // A transfer that did not complete is returned as well, so callers must look at the outcome
    // before they rely on the status.
    if (r.outcome != HttpResult::Outcome::Complete || r.status < 300 || r.status > 399) return r;
    if (r.redirectUrl.empty()) throw FetchError{what + ": the hub answered HTTP " + std::to_string(r.status) + " without a new address"};
    // `hop` is the number of redirects already followed: with a limit of 5, the sixth redirect in
    // a row throws.
    if (hop + 1 > env_.limits.redirects) {
      throw FetchError{what + ": more than " + std::to_string(env_.limits.redirects) + " redirects in a row"};
    }
    url = r.redirectUrl;
  }
}

std::optional<std::string> digestProblem(const HubFile& f, int fd) {
  // Rewinds because fetchFile passes a descriptor that stands at the end of the data it wrote.
  // After a full read the offset is at the end again.
  if (lseek(fd, 0, SEEK_SET) != 0) return std::string("cannot read it back: ") + std::strerror(errno);
  struct stat st{};
  if (fstat(fd, &st) != 0) return std::string("cannot read it back: ") + std::strerror(errno);
  if (!f.sha256 && !f.blobId) return std::string("the listing gives no digest to verify it by");
  FileDigest h(f.sha256 ? FileDigest::Algorithm::Sha256 : FileDigest::Algorithm::Sha1);
  // The blob header is part of the hashed data: for a 12-byte file, "blob 12" and a zero byte go
  // in before the content. The size is the real one from fstat, not the listed one.
  if (!f.sha256) h.update("blob " + std::to_string(st.st_size) + std::string(1, '\0'));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read it back: ") + std::strerror(errno);
    if (n == 0) break;
    h.update(buf, size_t(n));
  }
  const std::string got = h.finishHex();
  if (f.sha256) {
    if (got != *f.sha256) return "SHA-256 " + got + " does not match the hub's " + *f.sha256;
  } else if (got != *f.blobId) {
    return "git blob id " + got + " does not match the hub's " + *f.blobId;
  }
  return std::nullopt;
}

std::string stalledText(const FetchLimits& l, const std::string& hub, double bytesPerSecond) {
  const std::string seconds = std::to_string(l.stallTimeout.count()) + " s";
  if (bytesPerSecond <= 0) {
    return "no data from " + hub + " for " + seconds +
           ": the server stalled or cannot be reached (run the command again to resume)";
  }
  char rate[48];
  // Below 10 bytes/s one decimal is kept, so that a rate of 0.4 does not read as 0.
  if (bytesPerSecond < 1024) std::snprintf(rate, sizeof rate, "%.*f bytes/s", bytesPerSecond < 10 ? 1 : 0, bytesPerSecond);
  else std::snprintf(rate, sizeof rate, "%s/s", byteText(uint64_t(bytesPerSecond)).c_str());
  return "too slow: " + std::string(rate) + " from " + hub + " over " + seconds + ", less than the " +
         byteText(l.minBytesPerSecond) + "/s needed (run the command again to resume)";
}

void Fetcher::fetchFile(const HubFile& f) {
  const std::string name = printable(f.name);
  const std::string shownPart = printable((parts_ / f.name).string());
  // What remains of the limit for the whole download. The comparison keeps the unsigned
  // subtraction from wrapping to a huge number.
  const uint64_t room = totalDone_ < env_.limits.totalBytes ? env_.limits.totalBytes - totalDone_ : 0;
  // With 2 GiB of room left, a file without a listed size may take at most 2 GiB, even if the
  // limit for one file is higher.
  const uint64_t limit = std::min(f.size ? *f.size : env_.limits.fileBytes, room);

  // A file finished by an earlier run counts once it still checks out.
  if (model_.kind(f.name) != ModelDir::Kind::Missing) {
    Fd in{model_.openFile(f.name, O_RDONLY)};
    struct stat st{};
    // The size is compared before the digest, so a file of the wrong length is turned down without
    // reading it through.
    bool good = in.fd >= 0 && fstat(in.fd, &st) == 0 && (!f.size || uint64_t(st.st_size) == *f.size) &&
                !digestProblem(f, in.fd);
    if (good) {
      const uint64_t size = uint64_t(st.st_size);
      totalDone_ += size;
      log(name + ": already downloaded (" + byteText(size) + ")");
      report(f.name, size, f.size);
      return;
    }
    model_.removeTree(f.name);
  }

  // Opened for reading as well, because stored bytes are hashed and digestProblem reads the file
  // back through this descriptor.
  Fd out{parts_.openFile(f.name, O_RDWR | O_CREAT)};
  struct stat st{};
  fstat(out.fd, &st);
  uint64_t have = uint64_t(st.st_size);
  FileDigest hash;
  // A part longer than the limit cannot be the beginning of an acceptable file.
  if (have > limit) {
    if (ftruncate(out.fd, 0) != 0) throw FetchError{"cannot truncate " + shownPart};
    have = 0;
  }
  // The bytes of an earlier run are hashed again; the rest is asked for.
  if (have > 0) {
    // The digest covers the file from its first byte and no hash state is kept between runs, so
    // the stored part is read through once.
    char buf[1 << 16];
    uint64_t left = have;
    while (left > 0) {
      const ssize_t n = read(out.fd, buf, size_t(std::min<uint64_t>(left, sizeof buf)));
      if (n <= 0) throw FetchError{"cannot read " + shownPart};
      hash.update(buf, size_t(n));
      left -= uint64_t(n);
    }
  }
  if (lseek(out.fd, off_t(have), SEEK_SET) < 0) throw FetchError{"cannot seek in " + shownPart};
  // Marks content that may be joined from several transfers; a digest mismatch then leads to a
  // fresh download instead of an error.
  bool resumedRun = have > 0;
  if (resumedRun) log(name + ": resuming at " + byteText(have));
  else log(name + ": downloading" + (f.size ? " (" + byteText(*f.size) + ")" : std::string()));

  const uint64_t totalBefore = totalDone_;
  const std::function<void(uint64_t)> onBytes = [&](uint64_t) {
    // Computed from `have` instead of added up, so the total falls back correctly when the server
    // sends the file from the start again.
    totalDone_ = totalBefore + have;
    report(f.name, have, f.size);
  };
  const std::string url = hub_ + "/" + opt_.modelId + "/resolve/main/" + urlPath(f.name);
  int resumes = 0;
  for (;;) {
    // A part that already has the listed size needs no request, only the checks below. The same
    // goes for a file listed with 0 bytes.
    if (!f.size || have < *f.size) {
      FileSink sink(out.fd, hash, have, limit, onBytes);
      const HttpResult r = get(url, have, sink, name);
      // The sink's own message is more exact than the transfer's outcome, so it is looked at
      // first.
      if (!sink.error.empty()) throw FetchError{name + ": " + sink.error};
      using O = HttpResult::Outcome;
      if (r.outcome == O::Complete && r.status == 416 && have > 0) {
        // The stored part does not fit the file any more: start over.
        if (ftruncate(out.fd, 0) != 0 || lseek(out.fd, 0, SEEK_SET) != 0) throw FetchError{"cannot truncate " + shownPart};
        hash = FileDigest();
        // With nothing held, a second 416 fails the condition above and ends as an ordinary HTTP
        // error, so this cannot loop.
        have = 0;
        resumedRun = false;
        continue;
      }
      if (r.outcome == O::Complete && r.status == 404) {
        throw FetchError{name + ": not found on the hub (HTTP 404), though the listing names it"};
      }
      if (r.outcome == O::Complete && (r.status < 200 || r.status > 299)) {
        throw FetchError{name + ": the hub answered HTTP " + std::to_string(r.status)};
      }
      if (r.outcome == O::Stalled) throw FetchError{name + ": " + stalledText(env_.limits, hub_, r.bytesPerSecond)};
      if (r.outcome == O::ConnectionLost) {
        // Counts losses over the whole file and is not reset by progress: with a limit of 3, the
        // fourth loss throws. The part file stays for the next run.
        if (++resumes > env_.limits.resumes) throw FetchError{name + ": the connection was lost (" + r.message + "); run the command again to resume"};
        log(name + ": connection lost at " + byteText(have) + ", resuming");
        resumedRun = resumedRun || have > 0;
        continue;
      }
      if (r.outcome != O::Complete) throw FetchError{name + ": " + r.message};
    }
    if (f.size && have != *f.size) {
      throw FetchError{name + ": received " + std::to_string(have) + " bytes, the listing says " + std::to_string(*f.size)};
    }
    std::optional<std::string> problem;
    if (f.sha256) {
      // finishHex ends the object it is called on, so a copy is finished and the running hash
      // stays usable.
      FileDigest copy = hash;
      const std::string got = copy.finishHex();
      if (got != *f.sha256) problem = "SHA-256 " + got + " does not match the hub's " + *f.sha256;
    } else {
      // The running hash is SHA-256 and started without a blob header, so a git blob id has to be
      // computed by reading the file back.
      problem = digestProblem(f, out.fd);
    }
    if (problem) {
      if (resumedRun) {
        // The stored part may come from an older upload, or be damaged:
        // once more from the start.
        log(name + ": checksum differs after resuming; downloading it again");
        if (ftruncate(out.fd, 0) != 0 || lseek(out.fd, 0, SEEK_SET) != 0) throw FetchError{"cannot truncate " + shownPart};
        hash = FileDigest();
        have = 0;
        // Cleared so that a mismatch after an unbroken second download is refused. Only another
        // lost connection, limited by `resumes`, can set it again.
        resumedRun = false;
        continue;
      }
      // The refused bytes are not kept: the next run starts the file afresh.
      close(out.fd);
      // Keeps the destructor of `out` from closing the same number twice.
      out.fd = -1;
      parts_.removeTree(f.name);
      throw FetchError{name + ": " + *problem + "; the download was refused"};
    }
    break;
  }
  // Flushed before the rename, so that the final name does not come to stand for data that never
  // reached the disk.
  if (fsync(out.fd) != 0) throw FetchError{"cannot write " + shownPart + ": " + std::strerror(errno)};
  close(out.fd);
  out.fd = -1;
  // A file gets its name in the model directory only here, after verification, which is why a
  // later run looks there first for finished files.
  if (renameat(parts_.fd(), f.name.c_str(), model_.fd(), f.name.c_str()) != 0) {
    throw FetchError{"cannot move " + shownPart + " into place: " + std::strerror(errno)};
  }
  // Set once more because the callback never ran if the part was already complete.
  totalDone_ = totalBefore + have;
  log(name + ": done (" + byteText(have) + (f.sha256 ? ", SHA-256 verified)" : ", git blob id verified)"));
}

}  // namespace brintle::dictate
