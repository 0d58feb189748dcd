// The transcribe command: options, one result line per file, timing lines.
#include "speech_mlx/transcribe_command.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "asr/language.h"
#include "compute/parallel.h"
#include "compute/safetensors.h"
#include "speech_mlx/model_args.h"
#include "session/file_transcription.h"
#include "protocol/events.h"
#include "runtime/diagnostics.h"
#include "runtime/serial_queue.h"
#include "runtime/unicode.h"

namespace brintle::speech_mlx {

namespace {

struct TranscribeArgs {
  std::optional<std::string> modelDir;
  std::string variant = "0.6b";
  std::optional<std::string> locale;
  std::optional<std::string> maxTokens;
  std::vector<std::string> files;
};

// Options take the next argument as their value; every other argument is a
// file ("--" ends the options, so files may start with "--").
TranscribeArgs parseTranscribeArgs(const std::vector<std::string>& args) {
  TranscribeArgs out;
  bool optionsDone = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsDone) {
      if (a == "--") {
        optionsDone = true;
        continue;
      }
      const bool isOption = a == "--model-dir" || a == "--variant" || a == "--locale" || a == "--max-tokens";
      if (isOption && i + 1 < args.size()) {
        const std::string& v = args[++i];
        if (a == "--model-dir") out.modelDir = v;
        else if (a == "--variant") out.variant = v;
        else if (a == "--locale") out.locale = v;
        else out.maxTokens = v;
        continue;
      }
      if (isOption) continue;  // no value
    }
    out.files.push_back(a);
  }
  return out;
}

// The file name as the lines show it: invalid UTF-8 bytes as U+FFFD.
std::string shownName(const std::string& path) { return runtime::repairUtf8(path); }

// `file="…"`: the name as a JSON string, so quotes, newlines and control
// characters are escaped and the line stays one line.
std::string quotedName(const std::string& shown) { return "file=" + runtime::Json(shown).dump(); }

std::string clockText(double seconds) {
  const long s = seconds > 0 && std::isfinite(seconds) ? static_cast<long>(seconds) : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

// Files longer than this get a progress line (on a terminal).
constexpr double kProgressAfterSeconds = 60.0;

}  // namespace

TranscribeIo TranscribeIo::system() {
  TranscribeIo io;
  io.writeDiagnostic = [](std::string_view line) { runtime::writeDiagnosticLine(line); };
  if (::isatty(STDERR_FILENO) == 1) {
    io.showProgress = [](std::string_view text) {
      // Carriage return, the line, erase to its end: the line is redrawn in place.
      std::string line = "\r";
      if (!text.empty()) line.append(runtime::diagnosticPrefix()).append(text);
      line.append("\x1b[K");
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    };
  }
  return io;
}

int runTranscribeCommand(const std::vector<std::string>& args, const ProgramEnvironment& env,
                         const TranscribeIo& io) {
  TranscribeArgs parsed = parseTranscribeArgs(args);
  if (!parsed.modelDir || parsed.modelDir->empty()) {
    runtime::emitJson(protocol::errorEvent(protocol::code::missingModelDir));
    return 2;
  }
  if (parsed.files.empty()) {
    runtime::emitJson(protocol::errorEvent(protocol::code::missingInputFiles));
    return 2;
  }
  asr::Qwen3DecodingOptions options;
  if (parsed.maxTokens) {
    char* end = nullptr;
    long v = std::strtol(parsed.maxTokens->c_str(), &end, 10);
    if (parsed.maxTokens->empty() || *end != '\0' || v < 1 || v > 100000) {
      runtime::Json error =
          protocol::errorEvent(protocol::code::invalidOption, "--max-tokens takes a whole number from 1 to 100000");
      error[protocol::key::option] = "--max-tokens";
      runtime::emitJson(error);
      return 2;
    }
    options.maxTokens = v;
  }
  if (!checkMlxRuntimeAvailable(*env.computeDevice)) return 1;

  // The first pass starts as soon as the model is loaded: its weights are
  // mapped in meanwhile on idle CPUs rather than a page fault at a time.
  // Not when every CPU is taken: the threads would get no CPU before the
  // pass ends, and would then hold up the process's exit.
  compute::setMapInAfterLoad(compute::cpuIdleNow());
  runtime::SerialQueue decodeQueue("com.brintle.pc-app.qwen3asr", runtime::QueuePriority::UserInteractive);
  const std::filesystem::path modelDir = modelDirectoryLocation(*parsed.modelDir);
  auto model = loadMlxModel(modelDir, parsed.variant, decodeQueue, env.loadModel);
  if (!model) return 1;
  std::fflush(stdout);  // the loader's progress lines go out before the results

  options.language = asr::resolveLanguage(parsed.locale);
  options.context = readHotwords(modelDir);

  int status = 0;
  for (const std::string& file : parsed.files) {
    const std::string shown = shownName(file);
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    session::FileTranscript transcript;
    std::optional<std::string> unreadable;
    std::optional<std::string> failure;
    bool progressShown = false;
    decodeQueue.sync([&] {
      try {
        std::unique_ptr<platform::AudioFileStream> stream = io.openFile(file);
        std::function<void(const session::FileProgress&)> progress;
        if (io.showProgress) {
          progress = [&](const session::FileProgress& p) {
            // The header's length when it gives one, else the audio so far.
            if ((p.durationSeconds > 0 ? p.durationSeconds : p.positionSeconds) <= kProgressAfterSeconds) return;
            const double wall = elapsed();
            char rtf[32];
            std::snprintf(rtf, sizeof rtf, "rtf=%.3f", p.positionSeconds > 0 ? wall / p.positionSeconds : 0.0);
            io.showProgress("transcribe " + quotedName(shown) + " " + clockText(p.positionSeconds) + " / " +
                            (p.durationSeconds > 0 ? clockText(p.durationSeconds) : std::string("?")) + " " + rtf);
            progressShown = true;
          };
        }
        transcript = session::transcribeAudioFile(*model, *stream, options, progress);
      } catch (const platform::AudioFileError& e) {
        unreadable = e.what();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    if (progressShown) io.showProgress("");
    if (unreadable || failure) {
      status = 1;
      runtime::Json error =
          protocol::errorEvent(unreadable ? protocol::code::audioFileUnreadable : protocol::code::transcriptionFailed,
                               runtime::repairUtf8(unreadable ? *unreadable : *failure));
      error[protocol::key::file] = shown;
      runtime::emitJson(error);
      continue;
    }
    const double wall = elapsed();
    runtime::emitJson(protocol::fileResultEvent(shown, runtime::repairUtf8(transcript.text)));
    const double audioSeconds = static_cast<double>(transcript.samples16k) / 16000.0;
    char buf[160];
    std::snprintf(buf, sizeof buf, "audio=%.2fs wall=%.3fs rtf=%.3f", audioSeconds, wall,
                  audioSeconds > 0 ? wall / audioSeconds : 0.0);
    if (io.writeDiagnostic) io.writeDiagnostic("transcribe " + quotedName(shown) + " " + buf);
  }
  decodeQueue.sync([&] { model->unload(); });
  return status;
}

}  // namespace brintle::speech_mlx
