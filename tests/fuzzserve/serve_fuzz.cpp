// libFuzzer target: the serve command loop fed with arbitrary input. Each
// input is split into lines and handed to a fresh QwenServeRunner over fake
// audio services and a scripted recognizer, exactly as standard input would
// be; at the end the runner shuts down (waiting for any session it started).
// The PCM decoder also gets the whole input as base64 text. Nothing may
// crash, hang or trip the sanitizers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "audio/microphone_access.h"
#include "speech_mlx/runtime_checks.h"
#include "speech_mlx/serve_runner.h"
#include "runtime/json_output.h"
#include "session/streaming_session.h"
#include "support/fake_audio_hardware.h"
#include "support/fake_capture.h"
#include "support/fake_recognizer.h"

namespace {

struct Fixture {
  Fixture() {
    brintle::runtime::setOutputSink([](const std::string&) {});
    hardware = std::make_shared<brintle::testing::FakeAudioHardware>(
        std::vector<brintle::testing::FakeDevice>{{1, "mic", "Mic", brintle::platform::TransportCode::usb, true, 1}}, 1);
    capture = brintle::testing::FakeCapture::create();
    decodeQueue = std::make_shared<brintle::runtime::SerialQueue>("com.brintle.pc-app.qwen3asr");
  }
  std::shared_ptr<brintle::testing::FakeAudioHardware> hardware;
  std::shared_ptr<brintle::testing::FakeCapture> capture;
  std::shared_ptr<brintle::runtime::SerialQueue> decodeQueue;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)brintle::audio::decodePcm16Base64(input);

  brintle::speech_mlx::ServeRunnerDependencies deps;
  deps.sessionPlatform.audio = f.capture->services(f.hardware);
  deps.sessionPlatform.engineWaitTimeout = std::chrono::milliseconds(1);
  deps.requestMic = [hw = f.hardware] { return brintle::audio::requestMicIfNeeded(*hw, std::chrono::milliseconds(1)); };
  deps.exitProcess = [](int) {};
  // A fresh recognizer per input: it records every call it gets.
  auto model = std::make_shared<brintle::testing::ScriptedRecognizer>();
  model->setFallback(brintle::testing::RecognizerReply::Text("fuzz"));
  auto runner = brintle::speech_mlx::QwenServeRunner::create(model, std::nullopt, f.decodeQueue, std::move(deps));

  size_t start = 0;
  while (start <= input.size()) {
    size_t nl = input.find('\n', start);
    std::string_view line = input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!runner->handleLine(line)) break;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  runner->shutdown();  // ends any session; with the no-op exit it returns
  return 0;
}
