/*
 * Connects an audio source, a decode engine and the JSON event output for one stream. Captured
 * buffers are converted on captureQueue_ and enqueued into the engine, or the caller feeds PCM
 * directly, while runLoop occupies the decode queue and emits results. A stop closes the source
 * and marks the producer finished; the loop then returns and the decode task calls finish, which
 * writes the end event and releases waiters. lock_ guards the flags and shared pointers and is let
 * go before calls into the engine, the capture session or the finish callback.
 */
#include "session/streaming_session.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "asr/language.h"
#include "audio/device_selection.h"
#include "protocol/events.h"
#include "runtime/diagnostics.h"
#include "runtime/json_output.h"
#include "runtime/unicode.h"

namespace brintle::session {

std::shared_ptr<QwenStreamingSession> QwenStreamingSession::create(std::shared_ptr<asr::SpeechRecognizer> model,
                                                                   std::optional<std::string> hotwords,
                                                                   std::shared_ptr<runtime::SerialQueue> decodeQueue,
                                                                   bool unloadOnFinish, SessionPlatform platform) {
  return std::shared_ptr<QwenStreamingSession>(new QwenStreamingSession(
      std::move(model), std::move(hotwords), std::move(decodeQueue), unloadOnFinish, std::move(platform)));
}

QwenStreamingSession::QwenStreamingSession(std::shared_ptr<asr::SpeechRecognizer> model,
                                           std::optional<std::string> hotwords,
                                           std::shared_ptr<runtime::SerialQueue> decodeQueue, bool unloadOnFinish,
                                           SessionPlatform platform)
    : model_(std::move(model)),
      hotwords_(std::move(hotwords)),
      decodeQueue_(std::move(decodeQueue)),
      unloadOnFinish_(unloadOnFinish),
      platform_([&] {
        // Fills in defaults for callbacks left unset, then moves the parameter into platform_.
        // Initialisers that run after this one must read platform_, as captureConverter_ does,
        // because the parameter has been moved from.
        if (!platform.resolveCaptureDevice) platform.resolveCaptureDevice = audio::resolveCaptureDevice;
        if (!platform.now) platform.now = [] { return std::chrono::steady_clock::now(); };
        return std::move(platform);
      }()),
      captureQueue_(std::make_shared<runtime::SerialQueue>(captureQueueLabel, runtime::QueuePriority::UserInteractive)),
      captureConverter_(platform_.makeConverter) {}

std::shared_ptr<QwenSegmentedDecodeEngine> QwenStreamingSession::decodeEngine() const {
  std::lock_guard<std::mutex> g(lock_);
  return decodeEngine_;
}

void QwenStreamingSession::waitUntilDone() {
  // Puts the permit back after taking it, so one signal lets other and later waiters through as
  // well.
  doneSemaphore_.wait();
  doneSemaphore_.signal();
}

std::shared_ptr<QwenSegmentedDecodeEngine> QwenStreamingSession::makeDecodeEngine(
    const std::optional<std::string>& language) {
  QwenSegmentedDecodeEngine::Parameters p;
  p.initialStrideSamples = initialStrideSamples;
  p.strideSamples = strideSamples;
  p.maxSegmentSamples = maxSegmentSamples;
  p.rollbackTokenCount = rollbackTokenCount;
  // A header is expected only when no language was resolved; the flag is passed on to the rollback
  // of prefix tokens.
  p.expectLanguageHeader = !language.has_value();
  p.workWaitTimeout = platform_.engineWaitTimeout;
  // The callbacks keep the model, the language and the hotwords alive.
  auto model = model_;
  auto hotwords = hotwords_;
  p.decodeFn = [model, language, hotwords](std::span<const float> samples, const std::vector<int32_t>& prefix,
                                           const runtime::CancellationCheck& checkCancellation)
      -> std::optional<QwenSegmentedDecodeResult> {
    asr::Qwen3DecodingOptions options;
    options.maxTokens = 192;
    options.language = language;
    options.context = hotwords;
    options.repetitionPenalty = 1.0f;
    options.noRepeatNgramSize = 0;
    options.temperature = 0.0f;
    options.longInputThresholdSeconds = 15.0;
    options.longInputNoRepeatNgramSize = 3;
    // Whatever this throws, including a cancellation, is caught in the engine's runPass, which
    // drops the pass.
    asr::SegmentTranscription t = model->transcribeSegmentWithCancellation(
        samples, static_cast<int>(sampleRate), options, prefix, checkCancellation);
    return QwenSegmentedDecodeResult{std::move(t.text), std::move(t.tokens)};
  };
  p.rollbackPrefixFn = [model](const std::vector<int32_t>& tokens, int64_t count, bool expect) {
    return model->safePrefixTokensForRollback(tokens, count, expect);
  };
  p.emitJsonFn = [](const runtime::Json& object) { runtime::emitJson(object); };
  return QwenSegmentedDecodeEngine::create(std::move(p));
}

void QwenStreamingSession::installEngine(const std::shared_ptr<QwenSegmentedDecodeEngine>& engine) {
  bool stopped, aborted, pcm;
  {
    // The engine is published and the flags are read in one hold of the lock, and stop sets its
    // flag and reads the engine the same way. So whichever comes first, either stop finds the
    // engine or this method finds the flag.
    std::lock_guard<std::mutex> g(lock_);
    decodeEngine_ = engine;
    stopped = stopRequested_;
    aborted = aborted_;
    pcm = pcmMode_;
  }
  // A stop that arrived before the engine existed still reaches it.
  if (stopped) engine->requestStop(aborted, aborted || pcm);
}

void QwenStreamingSession::submitDecodeTask() {
  std::weak_ptr<QwenStreamingSession> weak = weak_from_this();
  // The queued task does not keep the session alive while it waits, but once running it holds the
  // session until finish returns. The model is released before finish, so the end event and the
  // callback come after the unload; a failed unload is logged and finish still runs.
  decodeQueue_->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto engine = self->decodeEngine()) engine->runLoop();
    if (self->unloadOnFinish_) {
      try {
        asr::releaseRecognizer(*self->model_);
      } catch (const std::exception& e) {
        runtime::writeDiagnosticLine(std::string("model unload failed: ") + e.what());
      }
    }
    self->finish();
  });
}

bool QwenStreamingSession::start(const std::optional<std::string>& localeTag,
                                 const std::optional<std::string>& deviceUID, bool emitEndOnStartFailure,
                                 const std::vector<float>& initialSamples, std::function<void()> onFinish) {
  {
    std::lock_guard<std::mutex> g(lock_);
    onFinishCallback_ = std::move(onFinish);
  }
  const std::optional<std::string> language = asr::resolveLanguage(localeTag);
  auto engine = makeDecodeEngine(language);
  installEngine(engine);
  // Preloaded before capture is set up, so the initial samples stand ahead of live audio in the
  // stream.
  engine->preload(initialSamples);

  platform::AudioHardware* hardware = platform_.audio.hardware.get();
  const bool clamshellClosed = hardware ? hardware->isLidClosed() : false;
  std::optional<platform::CaptureDevice> device;
  if (hardware) device = platform_.resolveCaptureDevice(*hardware, deviceUID, clamshellClosed);
  if (!device) {
    failStart(protocol::code::noAudioInput, std::nullopt, emitEndOnStartFailure);
    return false;
  }

  runtime::writeDiagnosticLine("capture device name=\"" + device->localizedName + "\" uid=\"" + device->uid +
                               "\" requested=\"" + deviceUID.value_or("auto") +
                               "\" clamshellClosed=" + (clamshellClosed ? "true" : "false"));

  std::unique_ptr<platform::CaptureSession> capture;
  if (platform_.audio.makeCaptureSession) capture = platform_.audio.makeCaptureSession();
  if (!capture) {
    failStart(protocol::code::noAudioInput, std::nullopt, emitEndOnStartFailure);
    return false;
  }
  try {
    capture->openInput(*device);
  } catch (const std::exception& e) {
    runtime::writeDiagnosticLine(std::string("AVCaptureDeviceInput failed: ") + e.what());
    failStart(protocol::code::audioEngineFailed, std::string(e.what()), emitEndOnStartFailure);
    return false;
  }

  // The session owns the capture session, which is given the two handlers below. A strong
  // reference in them could form a cycle that keeps both alive.
  std::weak_ptr<QwenStreamingSession> weak = weak_from_this();
  const bool attached = capture->attachOutput(platform::requestedCaptureFormat(), captureQueue_,
                                              [weak](const platform::SampleBuffer& buffer) {
                                                if (auto self = weak.lock()) self->appendCaptureSampleBuffer(buffer);
                                              });
  if (!attached) {
    // captureSession_ is not set yet, so the local object has to be torn down directly.
    capture->teardown();
    failStart(protocol::code::noAudioInput, std::nullopt, emitEndOnStartFailure);
    return false;
  }
  capture->setRuntimeErrorHandler([weak](std::optional<std::string> description) {
    const std::string message = description.value_or("AVCaptureSession runtime error");
    runtime::writeDiagnosticLine("AVCaptureSession runtime error: " + message);
    if (auto self = weak.lock()) self->handleCaptureRuntimeError(message);
  });

  std::shared_ptr<platform::CaptureSession> shared = std::move(capture);
  {
    // Stored before capture starts, so that a stop or a runtime error arriving on another thread
    // finds it and can tear it down.
    std::lock_guard<std::mutex> g(lock_);
    captureSession_ = shared;
  }
  shared->startRunning();
  if (!shared->isRunning()) {
    teardownCaptureSession();
    failStart(protocol::code::audioEngineFailed, std::string("Audio capture session failed to start"), emitEndOnStartFailure);
    return false;
  }

  // The decode task is submitted only after this event is written, so no result can come before
  // it. startEmitted_ follows the event for the same reason: it opens the way for level events.
  runtime::emitJson(protocol::startEvent());
  {
    std::lock_guard<std::mutex> g(lock_);
    startEmitted_ = true;
  }
  submitDecodeTask();
  return true;
}

bool QwenStreamingSession::startPcm(const std::optional<std::string>& localeTag, std::function<void()> onFinish) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Set before installEngine, which reads the mode when it passes on an early stop.
    pcmMode_ = true;
    onFinishCallback_ = std::move(onFinish);
  }
  const std::optional<std::string> language = asr::resolveLanguage(localeTag);
  installEngine(makeDecodeEngine(language));
  runtime::emitJson(protocol::startEvent());
  {
    std::lock_guard<std::mutex> g(lock_);
    startEmitted_ = true;
  }
  submitDecodeTask();
  return true;
}

void QwenStreamingSession::stop(bool abort) {
  std::shared_ptr<QwenSegmentedDecodeEngine> engine;
  bool pcm;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Repeated stops return here, with one exception: an abort after a plain stop still goes
    // through, so a stream that is finishing normally can be cut short.
    if (stopRequested_ && !(abort && !aborted_)) return;
    stopRequested_ = true;
    if (abort) aborted_ = true;
    engine = decodeEngine_;
    pcm = pcmMode_;
  }
  // In PCM mode the producer is finished at once, as no capture queue has to empty. In capture
  // mode that waits for the call at the end, because the engine refuses samples from then on and
  // the drained buffers would be lost. The drain is skipped on the capture queue itself, where it
  // would wait for the task that is running it.
  if (engine) engine->requestStop(abort, /*producerFinished=*/!abort && pcm);
  if (!pcm) {
    teardownCaptureSession();
    // Let the buffers already queued reach the engine before it closes.
    if (!abort && !captureQueue_->isCurrent()) captureQueue_->drain();
  }
  // For PCM or an abort the flag is already set, and setting it again changes nothing.
  if (engine) engine->markProducerFinished();
}

void QwenStreamingSession::failStart(const std::string& code, const std::optional<std::string>& message,
                                     bool emitEndOnStartFailure) {
  // Platform texts are repaired to UTF-8 so the event can always be written.
  runtime::emitJson(message ? protocol::errorEvent(code, runtime::repairUtf8(*message)) : protocol::errorEvent(code));
  // A failed start submits no decode task, so waiters have to be released from here. With the end
  // event wanted, finish does that along with teardown and the callback; otherwise the callback
  // and the signal follow without an end event.
  if (emitEndOnStartFailure) {
    finish();
    return;
  }
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> g(lock_);
    callback = onFinishCallback_;
  }
  if (callback) callback();
  doneSemaphore_.signal();
}

void QwenStreamingSession::finish() {
  bool pcm;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Tested and set in one hold of the lock, so a second call returns before writing another end
    // event.
    if (finished_) return;
    finished_ = true;
    pcm = pcmMode_;
  }
  if (!pcm) teardownCaptureSession();
  runtime::emitJson(protocol::endEvent());
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Taken out under the lock but called without it, so the callback may use methods that lock. A
    // moved-from std::function has an unspecified value, hence the explicit null.
    callback = std::move(onFinishCallback_);
    onFinishCallback_ = nullptr;
  }
  if (callback) callback();
  doneSemaphore_.signal();
}

void QwenStreamingSession::enqueueCapturedSamples(const std::vector<float>& samples) {
  if (samples.empty()) return;
  std::shared_ptr<QwenSegmentedDecodeEngine> engine;
  std::optional<double> level;
  {
    std::lock_guard<std::mutex> g(lock_);
    engine = decodeEngine_;
    // "level" follows "start": a buffer that arrives between the capture
    // starting and the "start" line does not meter.
    if (!stopRequested_ && !aborted_ && startEmitted_) level = levelMeter_.feed(samples, platform_.now());
  }
  // Samples are passed on even after a stop, as the buffers drained by stop still have to reach
  // the engine; once the producer is finished, the engine turns them away itself.
  if (engine) (void)engine->enqueue(samples);
  if (level) runtime::emitJson(protocol::levelEvent(*level));
}

void QwenStreamingSession::appendCaptureSampleBuffer(const platform::SampleBuffer& buffer) {
  enqueueCapturedSamples(captureConverter_.convert(buffer));
}

void QwenStreamingSession::enqueuePcm(std::span<const float> samples) {
  if (samples.empty()) return;
  // Goes straight to the engine, so PCM input passes neither the converter nor the level meter.
  if (auto engine = decodeEngine()) (void)engine->enqueue(samples);
}

void QwenStreamingSession::handleCaptureRuntimeError(const std::string& message) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // An error reported after a stop, abort or finish is dropped, so shutting down does not add an
    // error event.
    if (stopRequested_ || aborted_ || finished_) return;
  }
  // Written before the abort, since the decode task may write the end event as soon as the engine
  // sees it.
  runtime::emitJson(protocol::errorEvent(protocol::code::audioEngineFailed, runtime::repairUtf8(message)));
  stop(true);
}

void QwenStreamingSession::teardownCaptureSession() {
  std::shared_ptr<platform::CaptureSession> capture;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Taking the pointer out under the lock lets stop and finish both come here: the later one
    // finds null and skips the teardown. The teardown itself runs unlocked, as the capture
    // handlers take lock_ too.
    capture = std::move(captureSession_);
    captureSession_.reset();
  }
  captureConverter_.reset();
  if (capture) capture->teardown();
}

}  // namespace brintle::session
