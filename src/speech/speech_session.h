// SpeechSession: the `listen` command of brintle-speech. Live dictation with
// the platform speech recognizer: checks and requests the microphone and
// speech permissions, resolves the recognizer for the requested locale,
// chooses and opens a microphone, appends every captured buffer (in the
// format capture delivered) to a streaming recognition request, and writes
// "start", "level", partial and final "result", "end" and the error events.
// `run` blocks the main thread until the session has finished and returns the
// process exit status (0 after a session ran, 1 when start-up failed).
//
// Start-up: capture is opened and started while the recognizer gets ready
// (loading a decoder can take seconds on a busy machine); every buffer is
// appended to the request from the first one on, so speech that begins right
// away is kept. "start" is written once capture is running. A recognizer that
// turns out unavailable after that ends the session with "speech_unavailable"
// and "end" (exit status 1).
//
// Ending: "stop" / end of standard input end it gracefully: capture stops,
// the buffers already captured still reach the request, and the recognizer
// gets time for its final result for as long as it keeps making progress
// with the audio it holds (`stopGrace` without progress, `stopCeiling` in
// all). A recognizer that gives up there is reported as "recognition_failed"
// ("The final text did not arrive..."), unlike a session in which nothing was
// said. "abort" and the termination signals end it at once; a capture runtime
// error ends it with the audio-engine failure. "end" is written exactly once;
// nothing follows it. A stop during start-up writes "end" at once, and
// start-up closes what it has opened and writes nothing more.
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

#include "audio/level_meter.h"
#include "speech/control_input.h"
#include "platform/audio_services.h"
#include "platform/speech_services.h"
#include "runtime/semaphore.h"
#include "runtime/serial_queue.h"

namespace brintle::speech {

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
  // Clock of the level metering and of the wait for the final result
  // (steady clock when empty).
  std::function<std::chrono::steady_clock::time_point()> now;
  // The pause between two looks at the recognizer's progress while the final
  // result is awaited (a plain sleep when empty).
  std::function<void(std::chrono::milliseconds)> pause;
  std::chrono::milliseconds permissionTimeout{30000};
  // After a graceful stop: how long the recognizer may go without progress
  // (audio decoded, all audio taken in) before the final text is given up,
  // and the limit of the whole wait.
  std::chrono::milliseconds stopGrace{15000};
  std::chrono::milliseconds stopCeiling{75000};
  std::chrono::milliseconds runLoopSlice{250};
};

class SpeechSession : public std::enable_shared_from_this<SpeechSession> {
 public:
  static constexpr const char* captureQueueLabel = "com.brintle.speech.capture";
  static constexpr const char* recognitionQueueLabel = "com.brintle.speech.recognition";

  static std::shared_ptr<SpeechSession> create(SpeechSessionPlatform platform);
  SpeechSession(const SpeechSession&) = delete;
  SpeechSession& operator=(const SpeechSession&) = delete;

  // Main thread only; returns the exit status.
  int run(const std::optional<std::string>& localeTag, const std::optional<std::string>& deviceUID);
  // Any thread, any number of times; only the first call acts.
  void stop(bool abort);
  // Any thread: true once "end" has been written.
  bool ended();

 private:
  explicit SpeechSession(SpeechSessionPlatform platform);

  void finish();
  // Sets `finished_`; true for the one call that did.
  bool claimFinish();
  // The rest of finish, after a successful claim: capture closed, "end".
  void completeFinish();
  // A graceful stop's wait for the final result (own thread).
  static void awaitFinal(std::weak_ptr<SpeechSession> weak, SpeechSessionPlatform settings);
  void giveUpFinal(const std::string& why);
  // True once the session has been stopped or has finished.
  bool endedEarly();
  // For run's early returns: ends the session if no one has yet, and waits
  // until "end" is written (a stop on another thread may be writing it).
  void endAndWait();
  void waitUntilEnded();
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
  std::shared_ptr<platform::SpeechRecognizer> recognizer_;
  bool started_ = false;  // "start" written
  bool stopped_ = false;
  bool finished_ = false;
  bool ended_ = false;  // "end" written: run may return
  bool loggedFirstResult_ = false;
  bool loggedTaskError_ = false;

  // Capture queue only.
  audio::LevelMeter levelMeter_;

  // Wakes the run loop when the session finishes or the recognizer is ready.
  runtime::Semaphore wake_;
  // Held while "start", a result or "end" is written, so that nothing is
  // written after "end" and "end" never comes before "start". Taken before
  // `lock_` when both are needed; the output lock is taken inside it.
  std::mutex emitGate_;
};

}  // namespace brintle::speech
