// SpeechSession: the `listen` command of brintle-speech. Live dictation with
// the platform speech recognizer: checks and requests the microphone and
// speech permissions, resolves the recognizer for the requested locale,
// chooses and opens a microphone, appends every captured buffer (in the
// format capture delivered) to a streaming recognition request, and writes
// "start", "level", partial and final "result", "end" and the error events.
// `run` blocks the main thread until the session has finished and returns the
// process exit status (0 after a session ran, 1 when start-up failed).
//
// Ending: "stop" / end of standard input end it gracefully (the recognizer
// gets time for its final result, at most `stopGrace`); "abort" and the
// termination signals end it at once; a capture runtime error ends it with
// "audio_engine_failed". "end" is written exactly once after "start", never
// after a start-up failure.
//
// Threads: the main thread (run), the capture queue (buffers and "level"),
// the recognition queue (result handler), the capture runtime-error thread,
// the standard-input reader, the delayed finish and the signal watcher.
// `lock_` guards the flags, the capture and the request/task handles; it is
// never held while output is written, a capture object is torn down, or the
// recognizer is called. Callbacks refer to the session weakly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "helper/control_input.h"
#include "platform/audio_services.h"
#include "platform/speech_services.h"
#include "runtime/semaphore.h"
#include "runtime/serial_queue.h"

namespace brintle::helper {

struct SpeechSessionPlatform {
  platform::AudioServices audio;
  std::shared_ptr<platform::SpeechService> speech;
  // Chooses the capture device (audio::resolveCaptureDevice when empty).
  std::function<std::optional<platform::CaptureDevice>(platform::AudioHardware&,
                                                       const std::optional<std::string>& deviceUID,
                                                       bool clamshellClosed)>
      resolveCaptureDevice;
  // Standard input of the control reader; no reader when empty.
  std::function<LineSource()> openInput;
  // Clock of the level metering (steady clock when empty).
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::milliseconds permissionTimeout{30000};
  std::chrono::milliseconds stopGrace{1500};
  std::chrono::milliseconds runLoopSlice{250};
};

class SpeechSession : public std::enable_shared_from_this<SpeechSession> {
 public:
  static constexpr const char* captureQueueLabel = "com.brintle.speech.capture";
  static constexpr const char* recognitionQueueLabel = "com.brintle.speech.recognition";
  static constexpr double levelInterval = 0.09;  // seconds between "level" events

  static std::shared_ptr<SpeechSession> create(SpeechSessionPlatform platform);
  SpeechSession(const SpeechSession&) = delete;
  SpeechSession& operator=(const SpeechSession&) = delete;

  // Main thread only; returns the exit status.
  int run(const std::optional<std::string>& localeTag, const std::optional<std::string>& deviceUID);
  // Any thread, any number of times; only the first call acts.
  void stop(bool abort);

 private:
  explicit SpeechSession(SpeechSessionPlatform platform);

  void finish();
  void teardownCapture();
  void appendCaptureSampleBuffer(const platform::SampleBuffer& buffer, platform::SpeechRecognitionRequest& request);
  void maybeEmitLevel(const platform::SampleBuffer& buffer);
  void handleCaptureRuntimeError(const std::string& message);
  void handleRecognition(const std::optional<platform::SpeechResult>& result,
                         const std::optional<platform::SpeechError>& error);

  const SpeechSessionPlatform platform_;
  const std::shared_ptr<runtime::SerialQueue> captureQueue_;
  const std::shared_ptr<runtime::SerialQueue> recognitionQueue_;

  std::mutex lock_;
  std::shared_ptr<platform::CaptureSession> captureSession_;
  std::shared_ptr<platform::SpeechRecognitionRequest> request_;
  std::shared_ptr<platform::SpeechRecognitionTask> task_;
  bool started_ = false;  // "start" written
  bool stopped_ = false;
  bool finished_ = false;
  bool loggedFirstResult_ = false;
  bool loggedTaskError_ = false;

  // Capture queue only; none: the distant past.
  std::optional<std::chrono::steady_clock::time_point> lastLevelEmit_;

  // Wakes the run loop when the session finishes.
  runtime::Semaphore wake_;
};

}  // namespace brintle::helper
