// QwenStreamingSession: one transcription session, from its "start" event to
// its "end" event. Audio comes either from a microphone that the session opens
// itself (capture mode, `start`) or from the host through the serve loop (PCM
// mode, `startPcm`, samples go straight to the engine through `enqueuePcm`).
// Captured buffers become 16 kHz mono samples through an
// audio::CaptureConverter and are metered for "level". The session builds a
// QwenSegmentedDecodeEngine around the loaded recognizer, runs its loop on the
// decode queue, writes "start", "level", "end" and start-up errors, and handles
// stop and abort. When the loop has ended it may unload the model, then tells
// its owner through the finish callback and `doneSemaphore`.
//
// Threads: the owner calls start/startPcm/stop (stop also from signal
// handlers and control readers); capture buffers arrive on the session's own
// serial capture queue; the decode task runs on the shared decode queue;
// capture runtime errors arrive on the thread that notices them. `lock_` guards
// the capture objects, the engine, the state flags and the level meter, and is
// never held while calling the engine, the recognizer, the platform or the
// output. Every callback held by the platform or a queue refers to the session
// weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "asr/recognizer.h"
#include "audio/capture_converter.h"
#include "audio/level_meter.h"
#include "platform/audio_services.h"
#include "runtime/semaphore.h"
#include "runtime/serial_queue.h"
#include "session/segmented_decode_engine.h"

namespace brintle::session {

// The platform services a session uses, and its clocks.
struct SessionPlatform {
  platform::AudioServices audio;
  // Chooses the capture device (defaults to audio::resolveCaptureDevice).
  std::function<std::optional<platform::CaptureDevice>(platform::AudioHardware&,
                                                       const std::optional<std::string>& deviceUID,
                                                       bool clamshellClosed)>
      resolveCaptureDevice;
  // Makes the converter for a captured format that is not 16 kHz mono float
  // (defaults to audio::makeStreamConverter).
  audio::AudioConverterFactory makeConverter;
  // Clock for "level" metering (defaults to the steady clock).
  std::function<std::chrono::steady_clock::time_point()> now;
  // The engine's idle wake-up interval.
  std::chrono::milliseconds engineWaitTimeout{250};
};

class QwenStreamingSession : public std::enable_shared_from_this<QwenStreamingSession> {
 public:
  static constexpr int64_t sampleRate = 16000;
  static constexpr int64_t maxSegmentSamples = 216000;
  static constexpr int64_t rollbackTokenCount = 5;
  static constexpr int64_t initialStrideSamples = 12800;
  static constexpr int64_t strideSamples = 16000;
  static constexpr const char* captureQueueLabel = "com.brintle.pc-app.qwen3asr.capture";

  static std::shared_ptr<QwenStreamingSession> create(std::shared_ptr<asr::SpeechRecognizer> model,
                                                      std::optional<std::string> hotwords,
                                                      std::shared_ptr<runtime::SerialQueue> decodeQueue,
                                                      bool unloadOnFinish, SessionPlatform platform);
  QwenStreamingSession(const QwenStreamingSession&) = delete;
  QwenStreamingSession& operator=(const QwenStreamingSession&) = delete;

  // Capture mode. True when the capture runs and "start" was written. On
  // failure writes the error, and "end" only when emitEndOnStartFailure.
  bool start(const std::optional<std::string>& localeTag, const std::optional<std::string>& deviceUID,
             bool emitEndOnStartFailure, const std::vector<float>& initialSamples,
             std::function<void()> onFinish);
  // PCM mode; samples arrive through enqueuePcm. Always true.
  bool startPcm(const std::optional<std::string>& localeTag, std::function<void()> onFinish);
  // Hands host samples (16 kHz mono) to the engine; nothing is metered.
  // Ignored when empty, before the engine exists or once the producer has finished.
  void enqueuePcm(std::span<const float> samples);
  // abort = false: the audio so far gets a final pass; true: ends without a
  // final result. A second stop does nothing; an abort may follow a stop.
  void stop(bool abort);

  // Signalled once when the session has finished (or its start failed).
  runtime::Semaphore& doneSemaphore() { return doneSemaphore_; }
  // Waits on doneSemaphore and leaves it signalled, so every waiter passes.
  void waitUntilDone();

  std::shared_ptr<QwenSegmentedDecodeEngine> decodeEngine() const;

 private:
  QwenStreamingSession(std::shared_ptr<asr::SpeechRecognizer> model, std::optional<std::string> hotwords,
                       std::shared_ptr<runtime::SerialQueue> decodeQueue, bool unloadOnFinish,
                       SessionPlatform platform);

  std::shared_ptr<QwenSegmentedDecodeEngine> makeDecodeEngine(const std::optional<std::string>& language);
  void installEngine(const std::shared_ptr<QwenSegmentedDecodeEngine>& engine);
  void submitDecodeTask();
  void failStart(const std::string& code, const std::optional<std::string>& message, bool emitEndOnStartFailure);
  void finish();
  void enqueueCapturedSamples(const std::vector<float>& samples);

  // Capture.
  void appendCaptureSampleBuffer(const platform::SampleBuffer& buffer);
  void handleCaptureRuntimeError(const std::string& message);
  void teardownCaptureSession();

  const std::shared_ptr<asr::SpeechRecognizer> model_;
  const std::optional<std::string> hotwords_;
  const std::shared_ptr<runtime::SerialQueue> decodeQueue_;
  const bool unloadOnFinish_;
  const SessionPlatform platform_;
  const std::shared_ptr<runtime::SerialQueue> captureQueue_;
  audio::CaptureConverter captureConverter_;  // used on the capture queue

  mutable std::mutex lock_;
  std::shared_ptr<platform::CaptureSession> captureSession_;
  bool pcmMode_ = false;
  bool startEmitted_ = false;
  audio::LevelMeter levelMeter_;
  bool stopRequested_ = false;
  bool aborted_ = false;
  bool finished_ = false;
  std::function<void()> onFinishCallback_;
  std::shared_ptr<QwenSegmentedDecodeEngine> decodeEngine_;

  runtime::Semaphore doneSemaphore_;
};

}  // namespace brintle::session
