// Run-time checks and model loading of brintle-speech-mlx: the probe object,
// the compute-device check, loading the recognizer on the decode queue, and
// the hotword list of the model directory. The microphone request is shared
// with brintle-speech and lives in audio/microphone_access.h.
//
// On this CPU backend the "GPU device" of the host protocol is the compute
// device (a CPU with the instruction set the kernels need) and the "shader
// library" is the kernel set built for it; the probe keys, error codes and
// messages stay those of the host protocol.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asr/recognizer.h"
#include "platform/audio_services.h"
#include "platform/compute_device.h"
#include "runtime/json_output.h"
#include "runtime/serial_queue.h"

namespace brintle::speech_mlx {

// Loads the recognizer from a model directory; throws on failure (what() is
// reported to the host).
using ModelLoader = std::function<std::shared_ptr<asr::SpeechRecognizer>(const std::filesystem::path& modelDir,
                                                                         const std::string& modelId)>;

// {"mlxSupported","metalSupported","metallibAvailable","arch","metalDevice"}.
runtime::Json probePayload(platform::ComputeDevice& device);

// True when the device exists and its kernels are available; otherwise
// writes one "mlx_unsupported" error and returns false.
bool checkMlxRuntimeAvailable(platform::ComputeDevice& device);

// "1.7b" selects the large model; every other text the small one.
std::string modelIdentifierForVariant(const std::string& variant);

// Writes "loading", runs the loader on `queue` and waits for it. On failure
// writes "model_load_failed" and returns nothing.
std::shared_ptr<asr::SpeechRecognizer> loadMlxModel(const std::filesystem::path& modelDir, const std::string& variant,
                                                    runtime::SerialQueue& queue, const ModelLoader& loader);

// The non-blank lines of modelDir/hotwords.txt, trimmed, joined with ", ";
// nothing when the file is missing, not a regular file, unreadable, not UTF-8
// or blank. Only the first kMaxHotwordsBytes are read: the lines after them
// (and the line they cut) are ignored, with a diagnostic line.
inline constexpr size_t kMaxHotwordsBytes = 64 * 1024;
std::optional<std::string> readHotwords(const std::filesystem::path& modelDir);

}  // namespace brintle::speech_mlx
