/*
 * Answers whether the machine can run the model, loads it, and reads the optional hotwords from
 * its directory. The availability check and the loader write their own error event before they
 * return false or null, so a caller has only to end the command. Hotword trouble is never an error
 * event: the result is just shorter or empty.
 */
#include "speech_mlx/runtime_checks.h"

#include "protocol/events.h"
#include "runtime/diagnostics.h"
#include "runtime/regular_file.h"
#include "runtime/semaphore.h"
#include "runtime/unicode.h"

namespace brintle::speech_mlx {

runtime::Json probePayload(platform::ComputeDevice& device) {
  const std::optional<std::string> name = device.deviceName();
  const bool kernels = device.kernelsAvailable();
  runtime::Json probe;
  probe["mlxSupported"] = name.has_value() && kernels;
  probe["metalSupported"] = name.has_value();
  probe["metallibAvailable"] = kernels;
  probe["arch"] = platform::buildArchitecture();
  probe["metalDevice"] = name ? runtime::Json(runtime::repairUtf8(*name)) : runtime::Json(nullptr);
  return probe;
}

// The device is tested first, so a machine lacking both device and kernels gets one event, about
// the device.
bool checkMlxRuntimeAvailable(platform::ComputeDevice& device) {
  if (!device.deviceName()) {
    runtime::emitJson(protocol::errorEvent(protocol::code::mlxUnsupported, "Metal GPU device unavailable"));
    return false;
  }
  if (!device.kernelsAvailable()) {
    runtime::emitJson(
        protocol::errorEvent(protocol::code::mlxUnsupported, "MLX Metal shader library (mlx.metallib) not found"));
    return false;
  }
  return true;
}

// The match is exact: anything but "1.7b", even "1.7B", selects the 0.6B model.
std::string modelIdentifierForVariant(const std::string& variant) {
  return variant == "1.7b" ? "morvick/Qwen3-ASR-1.7B-MLX-4bit" : "morvick/Qwen3-ASR-0.6B-MLX-4bit";
}

// Blocks without a time limit until the job on `queue` is done. Never call it from that same
// serial queue: the job could not start and the wait would not end.
std::shared_ptr<asr::SpeechRecognizer> loadMlxModel(const std::filesystem::path& modelDir, const std::string& variant,
                                                    runtime::SerialQueue& queue, const ModelLoader& loader) {
  const std::string modelId = modelIdentifierForVariant(variant);
  runtime::emitJson(protocol::loadingEvent(runtime::repairUtf8(variant)));

  // Shared with the job, because the caller may wake and return while the job is still inside
  // `signal`.
  struct Slots {
    std::shared_ptr<asr::SpeechRecognizer> model;
    std::optional<std::string> error;
    runtime::Semaphore done;
  };
  auto slots = std::make_shared<Slots>();
  queue.async([slots, modelDir, modelId, loader] {
    try {
      // An empty loader leaves both slots unset, which ends in the general failure message below.
      if (loader) slots->model = loader(modelDir, modelId);
    } catch (const std::exception& e) {
      slots->error = e.what();
    } catch (...) {
    }
    // Reached after an exception too; without it the caller would wait forever.
    slots->done.signal();
  });
  slots->done.wait();
  if (slots->model) return slots->model;
  // An error text that is not valid UTF-8 (a path, say) would make the event
  // unwritable; it is repaired so the failure always reaches the host.
  const std::string message = slots->error ? runtime::repairUtf8(*slots->error) : "Failed to load Qwen3-ASR model";
  runtime::emitJson(protocol::errorEvent(protocol::code::modelLoadFailed, message));
  return nullptr;
}

std::optional<std::string> readHotwords(const std::filesystem::path& modelDir) {
  std::string text;
  try {
    bool complete = true;
    text = runtime::readRegularFile(modelDir / "hotwords.txt", kMaxHotwordsBytes, &complete);
    if (!complete) {
      // The hotword cut by the limit goes too.
      const size_t lastBreak = text.find_last_of("\n\r\v\f");
      // "alpha\nbeta\ngam" becomes "alpha\nbeta"; with no line break at all, nothing is kept.
      // Cutting at a break also drops a character split by the limit, which would otherwise fail
      // the UTF-8 check below and lose every hotword.
      text.resize(lastBreak == std::string::npos ? 0 : lastBreak);
      runtime::writeDiagnosticLine("hotwords.txt is longer than " + std::to_string(kMaxHotwordsBytes) +
                                   " bytes; the hotwords after that are ignored");
    }
  } catch (const std::exception&) {
    text.clear();
  }
  if (!runtime::isValidUtf8(text)) text.clear();
  std::string joined;
  // " alpha \n\nbeta" gives "alpha, beta".
  for (const std::string& piece : runtime::splitNewlines(text)) {
    std::string line = runtime::trimWhitespaceAndNewlines(piece);
    if (line.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += line;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace brintle::speech_mlx
