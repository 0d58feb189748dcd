/*
 * Runs a model download from the checked options to the installed directory: it takes a lock,
 * fetches and vets the hub's listing, downloads the wanted files into a staging directory, tries
 * the result and swaps it into place. Staging is touched only after the listing is accepted, and
 * the swap comes only after the files are verified and any load check has passed. Errors are
 * thrown at each step and turned into a FetchOutcome at the end of run; files staged before a
 * failed download stay for a later run of the same revision.
 */
#include "dictate/model_fetch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "dictate/fetch_support.h"
#include "dictate/model_download.h"
#include "dictate/model_install.h"
#include "dictate/model_listing.h"
#include "dictate/model_store.h"

namespace brintle::dictate {

namespace fs = std::filesystem;
using platform::HttpResult;

FetchOutcome Fetcher::run() {
  FetchOutcome out;
  int lockFd = -1;
  try {
    if (auto problem = modelIdProblem(opt_.modelId)) throw FetchError{jsonText(opt_.modelId) + ": " + *problem};
    hub_ = opt_.hubUrl;
    while (hub_.size() > 1 && hub_.back() == '/') hub_.pop_back();
    // Paths are appended to this address; after a '?' or '#' they would end up in the query or
    // fragment.
    if (hub_.find_first_of("?#") != std::string::npos) throw FetchError{"--hub-url must not hold a query or fragment"};
    plainLoopback_ = hub_.rfind("http://", 0) == 0;
    if (auto problem = urlProblem(hub_ + "/", plainLoopback_)) throw FetchError{"--hub-url " + jsonText(hub_) + ": " + *problem};
    out.variant = opt_.variant;
    if (out.variant.empty()) {
      // Guessed from the part after the slash: "org/ASR-1.7B" gives 1.7b, and "org/ASR-4bit" falls
      // back to 0.6b.
      const std::string name = opt_.modelId.substr(opt_.modelId.find('/') + 1);
      out.variant = name.find("1.7B") != std::string::npos || name.find("1.7b") != std::string::npos ? "1.7b" : "0.6b";
    }
    const auto target = installedModelPath(opt_.modelId, env_.env);
    if (!target) throw FetchError{"no data directory: neither XDG_DATA_HOME nor HOME is set"};
    const std::string owner = target->parent_path().filename().string();
    const std::string name = target->filename().string();
    // Below the models folder every step is taken through a descriptor and
    // never through a link (model_install.h).
    owner_ = ModelDir::openRoot(target->parent_path().parent_path()).sub(owner, true);
    // The lock file lies beside the staging and model directories, so replacing or removing those
    // leaves it alone. A second download of the same model fails at once instead of waiting.
    lockFd = owner_.openFile("." + name + ".lock", O_RDWR | O_CREAT);
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) throw FetchError{"another download of " + opt_.modelId + " is running"};
    const std::string stagingName = "." + name + ".download";
    if (owner_.kind(stagingName) == ModelDir::Kind::Symlink) refuseLink(owner_ / stagingName);
    if (owner_.kind(name) == ModelDir::Kind::Symlink) refuseLink(*target);

    // The listing.
    log("asking " + hub_ + " for " + opt_.modelId);
    TextSink listingSink(env_.limits.listingBytes);
    const HttpResult lr = get(hub_ + "/api/models/" + opt_.modelId + "?blobs=true", 0, listingSink, "the listing");
    using O = HttpResult::Outcome;
    // Tested before the outcome, so an oversized listing is reported as such and not as a failed
    // transfer.
    if (listingSink.tooLarge) throw FetchError{"the hub's listing is larger than " + byteText(env_.limits.listingBytes)};
    if (lr.outcome == O::Stalled) throw FetchError{stalledText(env_.limits, hub_, lr.bytesPerSecond)};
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
        throw FetchError{printable(f.name) + " is " + byteText(*f.size) + ", more than the limit of " + byteText(env_.limits.fileBytes)};
      }
      // The suffix has 12 characters, so a file named just ".safetensors" does not count as
      // weights.
      weights = weights || (f.name.size() > 12 && f.name.compare(f.name.size() - 12, 12, ".safetensors") == 0);
      files.push_back(f);
    }
    std::vector<std::string> missing;
    // Gaps are collected before throwing, so one message names them all.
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
      // A file without a size adds nothing to the sum, so the test below covers announced sizes
      // only; fetchFile holds the arriving bytes to the same limit.
      if (f.size) sum += *f.size;
      else allSized = false;
    }
    if (sum > env_.limits.totalBytes) throw FetchError{"the model is " + byteText(sum) + ", more than the limit of " + byteText(env_.limits.totalBytes)};
    // With one size unknown the total stays unset, and progressLine shows the current file's
    // figures instead.
    if (allSized) totalSize_ = sum;
    log(std::to_string(files.size()) + " files" + (allSized ? ", " + byteText(sum) : std::string()) + " to " +
        target->string());

    // The staging directory, resumed when it belongs to the same revision.
    if (owner_.kind(stagingName) != ModelDir::Kind::Missing) {
      std::string had;
      {
        // The inner block ends the use of the old directory before it may be removed.
        ModelDir old = owner_.sub(stagingName, false);
        Fd rf{old.openFile("revision", O_RDONLY)};
        char buf[128] = {0};
        // At most 127 bytes are read, so a longer revision never matches and staging starts
        // afresh. `had` stays empty when nothing can be read.
        const ssize_t n = rf.fd >= 0 ? read(rf.fd, buf, sizeof buf - 1) : 0;
        if (n > 0) had.assign(buf, size_t(n));
      }
      // Parts of another revision could otherwise be continued with bytes of a different file
      // under the same name.
      if (had != revision) owner_.removeTree(stagingName);
    }
    staging_ = owner_.sub(stagingName, true);
    parts_ = staging_.sub("parts", true);
    model_ = staging_.sub("model", true);
    {
      // Recorded before the first file is fetched, so that an interrupted run leaves parts the
      // next one can recognise.
      Fd rf{staging_.openFile("revision", O_WRONLY | O_CREAT | O_TRUNC)};
      if (::write(rf.fd, revision.data(), revision.size()) != ssize_t(revision.size())) {
        throw FetchError{"cannot write " + printable((staging_ / "revision").string())};
      }
    }
    // Files of the staged model that the listing no longer names go.
    std::set<std::string> keep;
    for (const HubFile& f : files) keep.insert(f.name);
    // The staged directory is installed as a whole, so leftovers would become part of the model.
    for (const std::string& n : model_.names()) {
      if (!keep.count(n)) model_.removeTree(n);
    }

    for (const HubFile& f : files) fetchFile(f);

    log("checking that the model loads (variant " + out.variant + ")");
    if (env_.check) {
      // The check is given the staged copy, so a model that does not load never replaces the
      // installed one.
      if (auto problem = env_.check(model_.path(), out.variant)) {
        throw FetchError{"the downloaded model does not load: " + *problem +
                         (opt_.variant.empty() && problem->find("variant") != std::string::npos
                              ? " (choose the size with --variant 0.6b|1.7b)"
                              : "") +
                         "; the files stay in " + printable(staging_.path().string())};
      }
    }
    // The members are reset around the swap and before the staging tree is removed, so none goes
    // on referring to a directory that was moved or deleted.
    model_ = ModelDir();
    swapInto(staging_, owner_, name);
    staging_ = ModelDir();
    parts_ = ModelDir();
    owner_.removeTree(stagingName);
    out.ok = true;
    out.installedDir = *target;
  } catch (const FetchError& e) {
    // FetchError does not derive from std::exception, so it needs a handler of its own; a
    // std::runtime_error from the digest code reaches the second one.
    out.ok = false;
    out.message = e.message;
  } catch (const std::exception& e) {
    out.ok = false;
    out.message = e.what();
  }
  // Reached after success and failure alike. Closing the descriptor gives up the lock, so it comes
  // after the last change to the directories.
  if (lockFd >= 0) close(lockFd);
  return out;
}

FetchOutcome fetchModel(const FetchOptions& options, FetchEnvironment& env) {
  // The download uses the client without testing it, so a missing one becomes a failed outcome
  // here.
  if (!env.http) return FetchOutcome{false, "no HTTP client", {}, {}};
  return Fetcher(options, env).run();
}

}  // namespace brintle::dictate
