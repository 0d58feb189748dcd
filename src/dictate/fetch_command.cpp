/*
 * Runs the model download as a command: arguments become FetchOptions, and the environment, load
 * check and progress display are packed as callbacks into a FetchEnvironment for fetchModel. The
 * callbacks hold references to locals of runFetchModelProgram, so they must not be called after it
 * returns. Progress, log lines and errors go to stderr; stdout carries just the closing hint on
 * how to use the model.
 */
#include "dictate/fetch_command.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "dictate/dictate_config.h"
#include "dictate/dictate_program.h"
#include "dictate/fetch_progress.h"
#include "dictate/fetch_support.h"
#include "dictate/model_fetch.h"
#include "dictate/model_load_check.h"
#include "dictate/model_store.h"
#include "runtime/diagnostics.h"

#ifndef BRINTLE_VERSION
#define BRINTLE_VERSION "0.0.0"
#endif

namespace brintle::dictate {

namespace fs = std::filesystem;

bool isFetchModelRequest(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--fetch-model" || a.rfind("--fetch-model=", 0) == 0) return true;
  }
  return false;
}

namespace {

constexpr const char* kPrefix = "[brintle-dictate] ";

}  // namespace

int runFetchModelProgram(const std::vector<std::string>& args, platform::HttpClient& http) {
  FetchOptions opt;
  std::string mlxProgram, speechProgram;
  bool haveId = false;
  // Returns the usage exit status 2, so callers can report and leave in one statement.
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
      // The next argument is taken as the value whatever it looks like, even if it starts with
      // dashes. A repeated option overwrites the earlier value.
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
      // The name check above admits five options, so the last branch can only be --speech-program.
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
    // An empty value, trailing text ("30s" stops at "s") and numbers outside 1 to 3600 are
    // refused; strtol clamps an overflowing number to the limits of long, which the range test
    // also catches.
    if (!*s || *end || v < 1 || v > 3600) return usage("BRINTLE_FETCH_STALL_SECONDS must be 1 to 3600");
    env.limits.stallTimeout = std::chrono::seconds(v);
  }
  // Looked up before the download, so a missing checker fails at once and not after a long
  // transfer.
  const auto mlx = findProgram(mlxProgram, "brintle-speech-mlx");
  if (!mlx) {
    runtime::writeStderrLine(kPrefix, "error: cannot find brintle-speech-mlx (beside brintle-dictate or on PATH), which checks the model");
    return 1;
  }
  PanelProgress panel(findProgram(speechProgram, "brintle-speech"));
  // The program path is copied into the callback; the panel and the options are used by reference.
  env.check = [&, program = *mlx](const fs::path& dir, const std::string& variant) {
    panel.show("Checking the speech model", opt.modelId, std::nullopt, true);
    return loadCheck(program, dir, variant);
  };
  const bool terminal = isatty(STDERR_FILENO) == 1;
  bool barShown = false;
  // Returns to column one and erases the line, so that a log line or the final result doesn't get
  // mixed with a half-drawn bar.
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
    // Counts over the whole download when its total size is known, otherwise over the current
    // file: 50 of 200 bytes gives 0.25. With no size, or a size of zero, the fraction stays empty.
    const uint64_t done = p.totalSize ? p.totalDone : p.fileDone;
    const std::optional<uint64_t> size = p.totalSize ? p.totalSize : p.fileSize;
    std::optional<double> fraction;
    if (size && *size > 0) fraction = double(done) / double(*size);
    panel.show("Downloading the speech model",
               opt.modelId + " \u2014 " + byteText(done) + (size ? " of " + byteText(*size) : std::string()), fraction,
               /*force=*/size && done >= *size);
    if (!terminal) return;
    const auto now = std::chrono::steady_clock::now();
    // Redraws a visible bar at most every 100 ms, but draws at once after a log line has cleared
    // it. The panel was already updated above, so this limit doesn't hold it back.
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
  // The variant is spelled out for 1.7b alone, in both the configuration and the command-line
  // form.
  std::cout << "Use it with \"model\": \"" << opt.modelId << "\""
            << (r.variant == "1.7b" ? ", \"variant\": \"1.7b\"" : "")
            << " in ~/.config/brintle-dictate/config.json, or --model-dir " << r.installedDir.string()
            << (r.variant == "1.7b" ? " --variant 1.7b" : "") << std::endl;
  return 0;
}

}  // namespace brintle::dictate
