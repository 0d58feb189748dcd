/*
 * Runs one dictation session: permissions, recognizer, microphone capture, then results until an
 * "end" line. Capture starts while the recognizer still loads, and the request object keeps the
 * audio until the task takes it. The run thread, capture queue, recognition queue, input reader
 * and stop watcher meet in a few flags under lock_, while emitGate_ orders the output lines.
 * Whoever turns finished_ true owns the ending and must call completeFinish, which closes the
 * capture, writes "end" and sets ended_. Where both locks are needed, emitGate_ is taken before
 * lock_.
 */
#include "speech/speech_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "audio/device_selection.h"
#include "audio/microphone_access.h"
#include "speech/locale_resolution.h"
#include "speech/permissions.h"
#include "protocol/events.h"
#include "runtime/diagnostics.h"
#include "runtime/json_output.h"
#include "runtime/unicode.h"

namespace brintle::speech {

namespace {

constexpr const char* kDiagnosticPrefix = "[brintle-speech] ";
constexpr const char* kRuntimeErrorFallback = "AVCaptureSession runtime error";

// One decimal place: 1500 ms gives "1.5".
std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(d.count()) / 1000.0);
  return text;
}

void diagnostic(const std::string& text) { runtime::writeStderrLine(kDiagnosticPrefix, text); }

void emitError(const char* code) { runtime::emitJson(protocol::errorEvent(code)); }

void emitError(const char* code, const std::string& message) {
  runtime::emitJson(protocol::errorEvent(code, runtime::repairUtf8(message)));
}

// The captured buffer as a buffer of its own format holding at most its
// frame count of data per channel buffer; none when it cannot be taken.
std::optional<platform::SampleBuffer> pcmBufferFromCapture(const platform::SampleBuffer& captured) {
  if (!captured.dataReady || !captured.format || captured.frameCount <= 0) return std::nullopt;
  // Larger counts are refused rather than cut, so the size computed below stays in proportion to a
  // 32-bit frame count.
  if (captured.frameCount > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (captured.buffers.empty()) return std::nullopt;
  const platform::StreamDescription& f = *captured.format;
  const uint32_t channels = std::max<uint32_t>(f.channelsPerFrame, 1);
  const size_t bufferCount = f.isNonInterleaved ? channels : 1;
  // Interleaved 16-bit stereo has one buffer with 2 * 2 = 4 bytes per frame; non-interleaved it
  // has two buffers with 2 bytes each. Fewer than 8 bits per channel give 0 and the buffer is
  // refused.
  const size_t bytesPerFrame = static_cast<size_t>(f.bitsPerChannel / 8) * (f.isNonInterleaved ? 1 : channels);
  if (bytesPerFrame == 0) return std::nullopt;
  const size_t capacity = bytesPerFrame * static_cast<size_t>(captured.frameCount);

  platform::SampleBuffer pcm;
  pcm.format = f;
  pcm.frameCount = captured.frameCount;
  pcm.buffers.resize(bufferCount);
  // Copies no more than both sides have. Bytes beyond the frame count are cut off, and a channel
  // without a source buffer stays empty.
  for (size_t i = 0; i < std::min(bufferCount, captured.buffers.size()); ++i) {
    const auto& src = captured.buffers[i];
    const size_t n = std::min(src.size(), capacity);
    pcm.buffers[i].assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return pcm;
}

}  // namespace

// The session must be owned by a shared_ptr from the start: run and stop call weak_from_this for
// the callbacks and threads they leave behind.
std::shared_ptr<SpeechSession> SpeechSession::create(SpeechSessionPlatform platform) {
  return std::shared_ptr<SpeechSession>(new SpeechSession(std::move(platform)));
}

SpeechSession::SpeechSession(SpeechSessionPlatform platform)
    : platform_([&] {
        // Hooks left empty get the real implementation before platform_ is set, so the rest of the
        // class calls these three without checking them.
        if (!platform.resolveCaptureDevice) platform.resolveCaptureDevice = audio::resolveCaptureDevice;
        if (!platform.now) platform.now = [] { return std::chrono::steady_clock::now(); };
        if (!platform.pause) platform.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        return std::move(platform);
      }()),
      captureQueue_(std::make_shared<runtime::SerialQueue>(captureQueueLabel, runtime::QueuePriority::UserInteractive)),
      recognitionQueue_(
          std::make_shared<runtime::SerialQueue>(recognitionQueueLabel, runtime::QueuePriority::UserInitiated)) {}

// Blocks the calling thread for the whole session. The status is 1 when this thread itself reports
// a failure. An ending claimed by another thread, even one with an error line such as a capture
// failure, leaves it 0.
int SpeechSession::run(const std::optional<std::string>& localeTag, const std::optional<std::string>& deviceUID) {
  platform::AudioHardware* hardware = platform_.audio.hardware.get();
  platform::SpeechService& speech = *platform_.speech;

  // 1-2. Permissions: the microphone first; speech is asked only after it.
  const platform::MicAuthorization mic = hardware ? audio::requestMicIfNeeded(*hardware, platform_.permissionTimeout)
                                                  : platform::MicAuthorization::NotDetermined;
  if (mic != platform::MicAuthorization::Authorized) {
    runtime::emitJson(protocol::permissionDeniedEvent(protocol::target::mic, mapMicStatus(mic),
                                                      mapSpeechStatus(speech.authorizationStatus())));
    return 1;
  }
  const platform::SpeechAuthorization speechStatus = requestSpeechIfNeeded(speech, platform_.permissionTimeout);
  if (speechStatus != platform::SpeechAuthorization::Authorized) {
    runtime::emitJson(
        protocol::permissionDeniedEvent(protocol::target::speech, "authorized", mapSpeechStatus(speechStatus)));
    return 1;
  }

  // A stop may have come while a permission was awaited. The host then gets "end" without "start",
  // and the wait covers the case where another thread is still writing that line.
  if (endedEarly()) {
    endAndWait();
    return 0;
  }

  // 3. Recognizer: resolved now, made ready (its decoder loaded) beside the
  // capture start-up below.
  const std::string requested = localeTag ? runtime::repairUtf8(*localeTag) : std::string("default");
  std::shared_ptr<platform::SpeechRecognizer> recognizer = resolveRecognizer(localeTag, speech);
  if (!recognizer) {
    diagnostic("recognizer unavailable locale=" + requested);
    emitError(protocol::code::speechUnavailable);
    return 1;
  }
  // Empty until prepare has returned, then its answer. It is shared with the loading thread, which
  // may outlive this call when a later step fails.
  struct Readiness {
    std::mutex m;
    std::optional<bool> available;
  };
  auto readiness = std::make_shared<Readiness>();
  std::weak_ptr<SpeechSession> weak = weak_from_this();
  // Holds the recognizer and the answer strongly but the session weakly, so slow loading does not
  // keep an ended session alive.
  runtime::runDetached([recognizer, readiness, weak] {
    const bool available = recognizer->prepare();
    {
      std::lock_guard g(readiness->m);
      readiness->available = available;
    }
    if (auto self = weak.lock()) self->wake_.signal();
  });

  // 5. Device.
  const bool clamshellClosed = hardware ? hardware->isLidClosed() : false;
  std::optional<platform::CaptureDevice> device;
  if (hardware) device = platform_.resolveCaptureDevice(*hardware, deviceUID, clamshellClosed);
  if (!device) {
    emitError(protocol::code::noAudioInput);
    return 1;
  }
  diagnostic("capture device name=\"" + device->localizedName + "\" uid=\"" + device->uid + "\" requested=\"" +
             deviceUID.value_or("auto") + "\" clamshellClosed=" + (clamshellClosed ? "true" : "false"));

  // 6. Capture input.
  std::unique_ptr<platform::CaptureSession> capture;
  if (platform_.audio.makeCaptureSession) capture = platform_.audio.makeCaptureSession();
  if (!capture) {
    emitError(protocol::code::noAudioInput);
    return 1;
  }
  try {
    capture->openInput(*device);
  } catch (const std::exception& e) {
    diagnostic(std::string("PulseAudio capture input failed: ") + e.what());
    emitError(protocol::code::audioEngineFailed, e.what());
    return 1;
  }

  // 7. Request: it keeps what is appended until the task takes it.
  std::shared_ptr<platform::SpeechRecognitionRequest> request = speech.makeRequest();
  request->setShouldReportPartialResults(true);
  request->setAddsPunctuation(true);
  {
    // Published before any audio flows, so a stop from another thread finds the request and can
    // mark the end of its audio.
    std::lock_guard g(lock_);
    request_ = request;
  }

  // 8-9. Output: buffers go to the request as delivered.
  const bool attached = capture->attachOutput(platform::requestedCaptureFormat(), captureQueue_,
                                              [weak, request](const platform::SampleBuffer& buffer) {
                                                if (auto self = weak.lock()) self->appendCaptureSampleBuffer(buffer, *request);
                                              });
  if (!attached) {
    capture->teardown();
    emitError(protocol::code::noAudioInput);
    return 1;
  }

  // 10. Runtime errors of the capture.
  capture->setRuntimeErrorHandler([weak](std::optional<std::string> description) {
    const std::string message = description.value_or(kRuntimeErrorFallback);
    diagnostic("PulseAudio capture runtime error: " + message);
    if (auto self = weak.lock()) self->handleCaptureRuntimeError(message);
  });

  // 11-12. Start the capture (unless the session was ended meanwhile).
  std::shared_ptr<platform::CaptureSession> shared = std::move(capture);
  {
    // The check and the hand-over share one lock hold. A stop either came first and is seen here,
    // or comes later and finds captureSession_ to tear down; without this a capture could start
    // that nobody closes.
    std::lock_guard g(lock_);
    if (stopped_ || finished_) {
      shared->teardown();
      return 0;
    }
    captureSession_ = shared;
  }
  shared->startRunning();
  // Looked at again because startRunning runs without the lock. A stop during it has closed the
  // capture, and isRunning below would then report a failure that never happened.
  if (endedEarly()) {
    teardownCapture();
    endAndWait();
    return 0;
  }
  if (!shared->isRunning()) {
    teardownCapture();
    diagnostic("PulseAudio capture failed to start");
    emitError(protocol::code::audioEngineFailed, "Audio capture session failed to start");
    return 1;
  }

  // 14. Audio is being kept: "start", unless the session has ended.
  {
    // emitGate_ is held from the check until the line is out. A session ending in between must
    // wait for the gate before writing "end", so "start" cannot follow it.
    std::lock_guard gate(emitGate_);
    {
      std::lock_guard g(lock_);
      if (finished_) {
        // The stop that ended it has closed the capture already.
        return 0;
      }
    }
    runtime::emitJson(protocol::startEvent());
    // Set only after the line is written: level lines depend on started_ and would otherwise be
    // able to overtake "start".
    std::lock_guard g(lock_);
    started_ = true;
  }

  // 15. Standard input: "stop", "abort", end of input; other lines ignored.
  if (platform_.openInput) {
    runtime::runDetached([weak, input = platform_.openInput()] {
      for (;;) {
        // A missing reader counts as end of input, which is a graceful stop like "stop" itself.
        // The thread ends after the first line it acts on.
        const std::optional<std::string> line = input ? input() : std::nullopt;
        bool abort;
        if (!line || *line == "stop") {
          abort = false;
        } else if (*line == "abort") {
          abort = true;
        } else {
          continue;
        }
        if (auto self = weak.lock()) self->stop(abort);
        return;
      }
    });
  }

  // 4 and 13. The recognizer ready: its task takes the audio kept so far.
  int status = 0;
  for (;;) {
    {
      std::lock_guard g(lock_);
      // Only finished_ leaves the loop here. After a graceful stop the loop goes on, since the
      // audio already kept still needs a recognizer to turn it into a final text.
      if (finished_) break;
    }
    std::optional<bool> available;
    {
      std::lock_guard g(readiness->m);
      available = readiness->available;
    }
    // The loading thread and completeFinish both signal wake_; the slice bounds the wait in any
    // case, and both conditions are read afresh on each round.
    if (!available) {
      (void)wake_.waitFor(platform_.runLoopSlice);
      continue;
    }
    if (!*available) {
      diagnostic("recognizer unavailable locale=" + requested);
      bool claimed;
      {
        std::lock_guard g(lock_);
        // Marked as stopped first, so a capture error caused by the teardown is not reported on
        // top of this one.
        stopped_ = true;
      }
      teardownCapture();
      {
        std::lock_guard gate(emitGate_);
        // An abort may have claimed the ending meanwhile. Then its "end" stands, no error is added
        // and the status stays 0.
        claimed = claimFinish();
        if (claimed) emitError(protocol::code::speechUnavailable);
      }
      if (claimed) {
        completeFinish();
        status = 1;
      }
      break;
    }
    recognizer->setCallbackQueue(recognitionQueue_);
    diagnostic("recognizer locale=" + recognizer->localeIdentifier() + " requested=" + requested + " available=true");
    std::shared_ptr<platform::SpeechRecognitionTask> task = recognizer->startTask(
        request, [weak](const std::optional<platform::SpeechResult>& result,
                        const std::optional<platform::SpeechError>& error) {
          if (auto self = weak.lock()) self->handleRecognition(result, error);
        });
    bool cancel = false;
    {
      std::lock_guard g(lock_);
      task_ = task;
      recognizer_ = recognizer;
      // An abort that ran before task_ was set had no task to cancel, so the cancelling falls to
      // this thread.
      cancel = finished_;  // aborted while the task was being started
    }
    if (cancel) task->cancel();
    break;
  }

  // 16-18. Wait, in slices, until the session has finished and written "end".
  waitUntilEnded();
  return status;
}

// finish does nothing when another thread has claimed the ending, so the wait is what guarantees
// that "end" is out on return.
void SpeechSession::endAndWait() {
  finish();
  waitUntilEnded();
}

void SpeechSession::waitUntilEnded() {
  for (;;) {
    {
      std::lock_guard g(lock_);
      if (ended_) return;
    }
    (void)wake_.waitFor(platform_.runLoopSlice);
  }
}

bool SpeechSession::ended() {
  std::lock_guard g(lock_);
  return ended_;
}

bool SpeechSession::endedEarly() {
  std::lock_guard g(lock_);
  return stopped_ || finished_;
}

// Only the first call acts. An abort drops what is still to be recognized and finishes at once; a
// graceful stop closes the microphone and leaves the ending to the final result or, failing that,
// to awaitFinal.
void SpeechSession::stop(bool abort) {
  std::shared_ptr<platform::SpeechRecognitionRequest> request;
  std::shared_ptr<platform::SpeechRecognitionTask> task;
  {
    std::lock_guard g(lock_);
    if (stopped_) return;
    stopped_ = true;
    // Copied under the lock and used after it: cancelling a task could lead to a callback that
    // needs lock_ itself.
    request = request_;
    task = task_;
  }
  teardownCapture();
  if (abort) {
    if (request) request->endAudio();
    if (task) task->cancel();
    finish();
    return;
  }
  // Buffers captured before the stop may still be on the capture queue: the
  // end of audio is marked after them, so they reach the request.
  if (request) captureQueue_->async([request] { request->endAudio(); });
  // The final result normally ends the session; this waits for it while the
  // recognizer works through the audio it holds.
  std::weak_ptr<SpeechSession> weak = weak_from_this();
  // The settings go along as a copy, so the thread can read its clock and limits without holding
  // the session.
  runtime::runDetached([weak, platform = platform_] { awaitFinal(weak, platform); });
}

// Watches a gracefully stopped session and gives up on the final result at the first of two
// limits: stopCeiling since the stop, or stopGrace without progress. With a ceiling of 60 s, a
// grace of 5 s and the last progress seen at 12 s, it gives up at the first poll from 17 s on.
void SpeechSession::awaitFinal(std::weak_ptr<SpeechSession> weak, SpeechSessionPlatform settings) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds grace = settings.stopGrace;
  const std::chrono::milliseconds ceiling = settings.stopCeiling;
  const Clock::time_point begun = settings.now();
  Clock::time_point quietSince = begun;
  std::optional<platform::SpeechTaskProgress> last;
  // A tenth of the grace, kept between 5 and 100 ms: a grace of 2 s gives 200 ms, cut to 100, and
  // one of 20 ms gives 2 ms, raised to 5.
  const auto poll = std::clamp<std::chrono::milliseconds>(grace / 10, std::chrono::milliseconds(5),
                                                          std::chrono::milliseconds(100));
  for (;;) {
    std::shared_ptr<platform::SpeechRecognitionTask> task;
    {
      // The strong reference lives only in this block, so the session can go away during the
      // pause. It is declared before the guard and thus released after it, so the mutex is
      // unlocked while it still exists.
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard g(self->lock_);
      if (self->finished_) return;
      task = self->task_;
    }
    const Clock::time_point now = settings.now();
    // Without a task the recognizer is still getting ready: only the ceiling
    // applies (its own start-up has a limit).
    if (task) {
      const std::optional<platform::SpeechTaskProgress> p = task->progress();
      // Only a changed value counts as progress. A task that repeats its numbers, or reports none,
      // lets the quiet time run on.
      if (p && (!last || !(*p == *last))) {
        last = p;
        quietSince = now;
      }
    } else {
      // Moves along with the clock, so the grace period starts only once there is a task.
      quietSince = now;
    }
    std::optional<std::string> why;
    if (now - begun >= ceiling) {
      why = seconds(ceiling) + " s after the stop";
    } else if (now - quietSince >= grace) {
      why = seconds(grace) + " s after its last progress";
    }
    if (why) {
      if (auto self = weak.lock()) self->giveUpFinal(*why);
      return;
    }
    settings.pause(poll);
  }
}

void SpeechSession::giveUpFinal(const std::string& why) {
  std::shared_ptr<platform::SpeechRecognitionTask> task;
  {
    std::lock_guard g(lock_);
    task = task_;
  }
  std::string state = "recognizer not ready";
  if (task) {
    if (const auto p = task->progress()) {
      state = std::to_string(p->samplesDecoded) + " samples decoded, all audio taken in=" +
              (p->allAudioTakenIn ? "true" : "false");
    } else {
      state = "no progress reported";
    }
  }
  bool claimed;
  {
    // Claiming and reporting under the gate settles the race with a final result arriving now:
    // either it was written first and the claim fails, or it finds finished_ set and is dropped.
    std::lock_guard gate(emitGate_);
    claimed = claimFinish();
    if (claimed) {
      diagnostic("final result not delivered " + why + " (" + state + ")");
      emitError(protocol::code::recognitionFailed, "The final text did not arrive: the recognizer gave no final result " + why);
    }
  }
  if (!claimed) return;
  // Cancelled after the claim, so whatever the task still delivers is ignored.
  if (task) task->cancel();
  completeFinish();
}

// Returns true to a single caller, who then owes the session a completeFinish; without it,
// waitUntilEnded would wait for ever.
bool SpeechSession::claimFinish() {
  std::lock_guard g(lock_);
  if (finished_) return false;
  finished_ = true;
  return true;
}

// To be called once, by the claimer, with neither lock held, since it takes both. The capture
// closes first, then "end" goes out, and only then does ended_ turn true, so a thread that sees
// ended_ knows the line has been written.
void SpeechSession::completeFinish() {
  teardownCapture();
  {
    std::lock_guard gate(emitGate_);
    runtime::emitJson(protocol::endEvent());
  }
  {
    std::lock_guard g(lock_);
    ended_ = true;
  }
  wake_.signal();
}

void SpeechSession::finish() {
  if (claimFinish()) completeFinish();
}

void SpeechSession::handleCaptureRuntimeError(const std::string& message) {
  std::shared_ptr<platform::SpeechRecognitionRequest> request;
  std::shared_ptr<platform::SpeechRecognitionTask> task;
  {
    std::lock_guard gate(emitGate_);
    {
      std::lock_guard g(lock_);
      // Once a stop has begun, a capture error no longer matters: the audio so far is kept and the
      // ending is already under way.
      if (stopped_ || finished_) return;
      stopped_ = true;
      // Claims the ending in the same lock hold as the check, and the gate stays held for the
      // error line, so "end" comes after it.
      finished_ = true;
      request = request_;
      task = task_;
    }
    emitError(protocol::code::audioEngineFailed, message);
  }
  if (request) request->endAudio();
  if (task) task->cancel();
  completeFinish();
}

void SpeechSession::teardownCapture() {
  std::shared_ptr<platform::CaptureSession> capture;
  {
    std::lock_guard g(lock_);
    // Moving the pointer out means that only one of several callers tears the capture down. The
    // teardown runs without lock_ because the buffer callback takes that lock, and a teardown
    // waiting for the callback would otherwise never return.
    capture = std::move(captureSession_);
    captureSession_.reset();
  }
  if (capture) capture->teardown();
}

void SpeechSession::appendCaptureSampleBuffer(const platform::SampleBuffer& buffer,
                                              platform::SpeechRecognitionRequest& request) {
  bool meter;
  {
    // A buffer captured before a graceful stop still counts; after the end
    // (abort, failure) nothing is taken.
    std::lock_guard g(lock_);
    if (finished_) return;
    // After a graceful stop the remaining buffers still feed the request, but level lines cease.
    meter = started_ && !stopped_;
  }
  std::optional<platform::SampleBuffer> pcm = pcmBufferFromCapture(buffer);
  if (!pcm) return;
  request.append(*pcm);
  // "level" follows "start": a buffer captured before it only feeds the request.
  if (meter) maybeEmitLevel(*pcm);
}

void SpeechSession::maybeEmitLevel(const platform::SampleBuffer& buffer) {
  const auto now = platform_.now();
  // Asked first, so that buffers for which no level is due cost no conversion.
  if (!levelMeter_.due(now)) return;
  if (buffer.frameCount <= 0 || !buffer.format || buffer.buffers.empty()) return;
  const platform::StreamDescription& f = *buffer.format;

  // The first channel: its own buffer, or every n-th sample when interleaved.
  const size_t stride = f.isNonInterleaved ? 1 : std::max<uint32_t>(f.channelsPerFrame, 1);
  const std::vector<uint8_t>& data = buffer.buffers.front();
  double scale;
  size_t bytes;
  if (f.isFloat && f.bitsPerChannel == 32) {
    scale = 1.0, bytes = 4;
  } else if (!f.isFloat && f.bitsPerChannel == 16) {
    // Full scale becomes 1.0: a sample of 32767 gives 1.0 and -32768 slightly less than -1.0.
    scale = 32767.0, bytes = 2;
  } else if (!f.isFloat && f.bitsPerChannel == 32) {
    scale = 2147483647.0, bytes = 4;
  } else {
    return;
  }
  // Trusts the shorter of the stated count and the bytes present: 1000 bytes of interleaved 16-bit
  // stereo hold 1000 / (2 * 2) = 250 frames. Frame 3 then starts at byte 3 * 2 * 2 = 12.
  const size_t frames = std::min(static_cast<size_t>(buffer.frameCount), data.size() / (bytes * stride));
  if (frames == 0) return;
  std::vector<double> samples(frames);
  for (size_t i = 0; i < frames; ++i) {
    const uint8_t* p = data.data() + i * stride * bytes;
    if (f.isFloat) {
      float x;
      // Copied rather than cast, since a byte buffer may not be read through a float pointer.
      std::memcpy(&x, p, 4);
      samples[i] = x;
    } else if (bytes == 2) {
      int16_t x;
      std::memcpy(&x, p, 2);
      samples[i] = x / scale;
    } else {
      int32_t x;
      std::memcpy(&x, p, 4);
      samples[i] = x / scale;
    }
  }
  const std::optional<double> level = levelMeter_.feed(samples, now);
  if (!level) return;
  // The session may have ended during the computation. Checking under the gate keeps a level line
  // from following "end".
  std::lock_guard gate(emitGate_);
  {
    std::lock_guard g(lock_);
    if (finished_) return;
  }
  runtime::emitJson(protocol::levelEvent(*level));
}

// Takes a result, an error or both from the recognition task. A partial result is only written; a
// final one claims the ending, and an error returned with it is not looked at.
void SpeechSession::handleRecognition(const std::optional<platform::SpeechResult>& result,
                                      const std::optional<platform::SpeechError>& error) {
  if (result) {
    const std::string text = runtime::repairUtf8(result->text);
    bool first;
    {
      std::lock_guard gate(emitGate_);
      {
        std::lock_guard g(lock_);
        // A result that was on its way when the session ended (abort, audio
        // failure, the final text given up) would follow "end": it is dropped.
        if (finished_) return;
        first = !loggedFirstResult_;
        loggedFirstResult_ = true;
        // Claimed in the same lock hold as the check above, so no other ending can slip in before
        // the final text is written.
        if (result->isFinal) finished_ = true;
      }
      if (first) {
        diagnostic(std::string("recognition callback delivered first result (isFinal=") +
                   (result->isFinal ? "true" : "false") +
                   ", len=" + std::to_string(runtime::graphemeClusterViews(text).size()) + ")");
      }
      runtime::emitJson(protocol::resultEvent(text, result->isFinal));
    }
    // Runs after the block has released emitGate_, which completeFinish takes itself.
    if (result->isFinal) {
      completeFinish();
      return;
    }
  }
  if (error) {
    bool wasStopped;
    bool logIt;
    {
      std::lock_guard g(lock_);
      // Read before the claim: an error after a stop still ends the session, but goes only to the
      // diagnostics, not to the host.
      wasStopped = stopped_;
      logIt = !loggedTaskError_;
      loggedTaskError_ = true;
    }
    if (logIt) {
      diagnostic("recognition callback error: domain=" + error->domain + " code=" + std::to_string(error->code) +
                 " msg=" + error->message);
    }
    bool claimed;
    {
      std::lock_guard gate(emitGate_);
      claimed = claimFinish();
      // Written only by the claimer and under the gate, so the host sees at most this one error,
      // ahead of "end". Quiet errors end the session without it.
      if (claimed && !platform::SpeechErrors::isQuiet(*error) && !wasStopped) emitError(protocol::code::recognitionFailed, error->message);
    }
    if (claimed) completeFinish();
  }
}

}  // namespace brintle::speech
