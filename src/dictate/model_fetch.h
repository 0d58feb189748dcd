// The model fetch: downloads a Qwen3-ASR checkpoint in the MLX layout from a
// model hub and installs it under the models directory (model_store.h). Its
// parts: the listing (model_listing.h), the download and its resumption
// (model_download.h), the installation (model_install.h); the command
// `brintle-dictate --fetch-model OWNER/NAME` is fetch_command.h.
//
// The hub answers GET {hub}/api/models/OWNER/NAME with a JSON object whose
// "siblings" list the repository's files ("rfilename", and where the hub
// gives them "size", "lfs": {"sha256", "size"}); each file is
// GET {hub}/OWNER/NAME/resolve/main/FILE. The hub is not trusted:
// - every listed name is checked (no "..", no leading '/', no backslash, no
//   control character, nothing that leaves the model's directory); one bad
//   name refuses the whole listing. Only the top-level weight, JSON and text
//   files are fetched;
// - addresses are HTTPS, or plain HTTP to a loopback address when the hub
//   itself is one; redirects are followed by hand, each hop checked, at most
//   `FetchLimits::redirects` in a row;
// - the listing, each file and the whole download have size limits; a file
//   must have the size and digest the listing gives (SHA-256 for a file in
//   LFS, else its git blob id); a file without either is refused;
// - a transfer slower than `FetchLimits::minBytesPerSecond` over the stall
//   time ends (and is resumed by the next run); an HTTP error ends it at once;
// - below the models folder nothing is opened through a symbolic link
//   (model_install.h);
// - files are written under a temporary name in a staging directory beside
//   the model (<root>/OWNER/.NAME.download), moved into place only when whole
//   and verified, and the staging directory is resumed by the next run (HTTP
//   Range); a dropped connection is resumed at once;
// - the complete download is loaded once (ModelCheck) before it replaces an
//   installed model, so a failed or refused download leaves the installed
//   one untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictate/dictate_config.h"
#include "dictate/model_listing.h"
#include "platform/http/http_client.h"

namespace brintle::dictate {

struct FetchLimits {
  uint64_t listingBytes = 4ull << 20;
  uint64_t fileBytes = 8ull << 30;
  uint64_t totalBytes = 40ull << 30;
  int redirects = 5;
  // Transfers resumed after a dropped connection, per file.
  int resumes = 3;
  // A transfer slower than this on average over `stallTimeout` (nothing at
  // all, or a trickle) is given up; the next run resumes it.
  std::chrono::seconds stallTimeout{30};
  uint64_t minBytesPerSecond = 1024;
};

struct FetchOptions {
  std::string modelId;                            // OWNER/NAME
  std::string hubUrl = "https://huggingface.co";  // scheme://host[:port][/path]
  std::string variant;                            // empty: 1.7b when NAME says 1.7B, else 0.6b
};

// Loads the model in `dir` with `variant`; the reason when it does not load.
using ModelCheck = std::function<std::optional<std::string>(const std::filesystem::path& dir,
                                                            const std::string& variant)>;

struct FetchProgress {
  std::string file;
  uint64_t fileDone = 0;
  std::optional<uint64_t> fileSize;
  uint64_t totalDone = 0;
  std::optional<uint64_t> totalSize;  // when the listing gives every size
};

struct FetchEnvironment {
  platform::HttpClient* http = nullptr;
  EnvLookup env;
  ModelCheck check;
  std::function<void(const std::string&)> log;         // one line per step
  std::function<void(const FetchProgress&)> progress;  // optional; often
  FetchLimits limits;
};

struct FetchOutcome {
  bool ok = false;
  std::string message;  // the error, one line
  std::filesystem::path installedDir;
  std::string variant;
};

FetchOutcome fetchModel(const FetchOptions& options, FetchEnvironment& env);

}  // namespace brintle::dictate
