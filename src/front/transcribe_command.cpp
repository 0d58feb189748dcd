// The transcribe command: options, one result line per file, timing lines.
#include "front/transcribe_command.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "asr/language.h"
#include "audio/resampler.h"
#include "front/model_args.h"
#include "session/file_transcription.h"
#include "runtime/diagnostics.h"
#include "runtime/serial_queue.h"

namespace brintle::front {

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
      // The value is taken whatever it looks like: `--locale --variant x` sets the locale to
      // "--variant" and leaves x as a file. A repeated option keeps its last value.
      if (isOption && i + 1 < args.size()) {
        const std::string& v = args[++i];
        if (a == "--model-dir") out.modelDir = v;
        else if (a == "--variant") out.variant = v;
        else if (a == "--locale") out.locale = v;
        else out.maxTokens = v;
        continue;
      }
      // An option in last place is dropped here, or it would be listed as a file to transcribe.
      if (isOption) continue;  // no value
    }
    out.files.push_back(a);
  }
  return out;
}

// rtf is wall time over audio time: 10 s of audio done in 2 s gives rtf=0.200, and empty audio
// gives 0 instead of a division by zero. The file name is joined outside `buf`, so a long path
// cannot be cut.
void writeTiming(const std::string& file, double audioSeconds, double wallSeconds) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "audio=%.2fs wall=%.3fs rtf=%.3f", audioSeconds, wallSeconds,
                audioSeconds > 0 ? wallSeconds / audioSeconds : 0.0);
  runtime::writeDiagnosticLine("transcribe file=\"" + file + "\" " + buf);
}

}  // namespace

int runTranscribeCommand(const std::vector<std::string>& args, const ProgramEnvironment& env,
                         const AudioFileReader& readFile) {
  // Usage errors are all settled before the runtime check and the model load, so status 2 costs no
  // loading.
  TranscribeArgs parsed = parseTranscribeArgs(args);
  if (!parsed.modelDir || parsed.modelDir->empty()) {
    runtime::emitJson({{"type", "error"}, {"code", "missing_model_dir"}});
    return 2;
  }
  if (parsed.files.empty()) {
    runtime::emitJson({{"type", "error"}, {"code", "missing_input_files"}});
    return 2;
  }
  asr::Qwen3DecodingOptions options;
  if (parsed.maxTokens) {
    char* end = nullptr;
    // The end pointer catches trailing text: "12abc" stops at 'a'. A number too large for long
    // comes back as LONG_MAX and fails the upper bound.
    long v = std::strtol(parsed.maxTokens->c_str(), &end, 10);
    if (parsed.maxTokens->empty() || *end != '\0' || v < 1 || v > 100000) {
      runtime::emitJson({{"type", "error"}, {"code", "invalid_option"}, {"option", "--max-tokens"},
                         {"message", "--max-tokens takes a whole number from 1 to 100000"}});
      return 2;
    }
    options.maxTokens = v;
  }
  if (!checkMlxRuntimeAvailable(*env.computeDevice)) return 1;

  // The loader is handed this queue, and decoding and unloading run on it, so work on the model
  // goes through one serial queue.
  runtime::SerialQueue decodeQueue("com.brintle.pc-app.qwen3asr", runtime::QueuePriority::UserInteractive);
  const std::filesystem::path modelDir = modelDirectoryLocation(*parsed.modelDir);
  auto model = loadMlxModel(modelDir, parsed.variant, decodeQueue, env.loadModel);
  if (!model) return 1;
  std::fflush(stdout);  // the loader's progress lines go out before the results

  options.language = asr::resolveLanguage(parsed.locale);
  options.context = readHotwords(modelDir);

  int status = 0;
  for (const std::string& file : parsed.files) {
    // The clock covers reading and resampling as well as decoding.
    auto started = std::chrono::steady_clock::now();
    std::vector<float> samples;
    try {
      platform::AudioFileSamples audio = readFile(file);
      // Samples go on at 16 kHz; other rates are converted, and an exception from the conversion
      // is reported as an unreadable file too.
      samples = audio.sampleRate == 16000 ? std::move(audio.samples)
                                          : audio::resample(audio.samples, audio.sampleRate, 16000);
    } catch (const std::exception& e) {
      status = 1;
      runtime::emitJson({{"type", "error"}, {"code", "audio_file_unreadable"}, {"file", file}, {"message", e.what()}});
      continue;
    }
    std::string text;
    std::string failure;
    // The exception is caught inside the queued block and carried out as text, so it does not have
    // to cross the queue.
    decodeQueue.sync([&] {
      try {
        text = session::transcribeSamples(*model, samples, options);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    if (!failure.empty()) {
      status = 1;
      runtime::emitJson({{"type", "error"}, {"code", "transcription_failed"}, {"file", file}, {"message", failure}});
      continue;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    runtime::emitJson({{"type", "result"}, {"file", file}, {"text", text}, {"isFinal", true}});
    // The samples are at 16 kHz by now, whatever the file's rate: 40000 samples are 2.5 s.
    writeTiming(file, static_cast<double>(samples.size()) / 16000.0, wall);
  }
  // Reached after failed files too, since the loop's error paths continue rather than return.
  decodeQueue.sync([&] { model->unload(); });
  return status;
}

}  // namespace brintle::front
