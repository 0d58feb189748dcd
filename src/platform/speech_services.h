// Platform speech recognition service: authorization, the supported locales,
// recognizers for a locale, streaming requests and recognition tasks. The
// Linux implementation (PocketSphinx) lives in platform/pocketsphinx/; tests
// substitute a scripted fake.
//
// Contract, for every implementation:
// - Authorization is one of not determined, denied, restricted, authorized
//   (values 0..3 in this order, unlike the microphone's). A request calls its
//   completion once, on any thread, with the new status.
// - Supported locales are identifier texts ("en-US"); the set may be empty.
// - A recognizer is created for a locale identifier or for the user's current
//   locale; creation may give none. It reports whether it is available now
//   and its locale's identifier, and delivers every task callback on the
//   queue set with setCallbackQueue (its own serial queue when none is set).
// - A streaming request takes captured buffers one at a time (any thread; the
//   audio is copied) and an end-of-audio mark. Buffers appended before a task
//   is started on it are kept for that task.
// - A task's handler receives a result, an error, or both, any number of
//   times. After end of audio a final result follows; when nothing was
//   recognised the task ends with the "no speech" error instead. Cancelling
//   makes the handler receive the "cancelled" error (unless the task had
//   already ended); nothing follows it.
// - A task may report its progress: how much audio it has decoded, whether
//   it has taken in all of it (end of audio marked and nothing left queued)
//   and the processor time it has worked. A task that cannot tell reports
//   none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_services.h"

namespace brintle::runtime {
class SerialQueue;
}

namespace brintle::platform {

enum class SpeechAuthorization : int { NotDetermined = 0, Denied = 1, Restricted = 2, Authorized = 3 };

// A recognition error: a domain, a code within it and a readable message.
struct SpeechError {
  std::string domain;
  int64_t code = 0;
  std::string message;
};

// The errors of this product's recognizers, in one table: their domain and
// codes, and which of them end a recognition normally (nothing was said, the
// task was cancelled) rather than failing it.
namespace SpeechErrors {
inline constexpr const char* domain = "com.brintle.speech.recognition";
inline constexpr int64_t noSpeech = 1;        // end of audio with nothing recognised
inline constexpr int64_t cancelled = 2;       // the task was cancelled
inline constexpr int64_t decoderFailed = 3;   // the decoder rejected the audio or failed
inline constexpr int64_t unsupportedAudio = 4;  // a buffer in a layout the recognizer cannot take

// True for the errors that are the normal end of a recognition.
bool isQuiet(const SpeechError& error);
SpeechError make(int64_t code, std::string message);
}  // namespace SpeechErrors

struct SpeechResult {
  std::string text;  // the best transcription, formatted
  bool isFinal = false;
};

class SpeechRecognitionRequest {
 public:
  virtual ~SpeechRecognitionRequest() = default;
  virtual void setShouldReportPartialResults(bool on) = 0;
  virtual void setAddsPunctuation(bool on) = 0;
  // Copies one captured buffer (16 kHz mono; float, 16-bit or 32-bit).
  virtual void append(const SampleBuffer& buffer) = 0;
  virtual void endAudio() = 0;
};

// How far a task has got with the audio of its request.
struct SpeechTaskProgress {
  uint64_t samplesDecoded = 0;   // audio the decoder has taken in so far
  bool allAudioTakenIn = false;  // end of audio marked and no audio left queued
  // Processor time the recognizer has spent working, where it can tell (a
  // long final computation shows here while nothing else moves).
  uint64_t workNanoseconds = 0;

  bool operator==(const SpeechTaskProgress& o) const {
    return samplesDecoded == o.samplesDecoded && allAudioTakenIn == o.allAudioTakenIn &&
           workNanoseconds == o.workNanoseconds;
  }
};

class SpeechRecognitionTask {
 public:
  virtual ~SpeechRecognitionTask() = default;
  virtual void cancel() = 0;
  // Any thread; none when the task cannot tell.
  virtual std::optional<SpeechTaskProgress> progress() { return std::nullopt; }
};

using SpeechResultHandler =
    std::function<void(const std::optional<SpeechResult>& result, const std::optional<SpeechError>& error)>;

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool isAvailable() = 0;
  // Makes the recognizer ready to decode (loading a model may take seconds);
  // false when it is unavailable. Any thread.
  virtual bool prepare() { return isAvailable(); }
  virtual std::string localeIdentifier() = 0;
  virtual void setCallbackQueue(std::shared_ptr<runtime::SerialQueue> queue) = 0;
  // Starts recognising the request's audio; the handler runs on the callback
  // queue. The task keeps the request and the recognizer alive.
  virtual std::shared_ptr<SpeechRecognitionTask> startTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                           SpeechResultHandler handler) = 0;
};

class SpeechService {
 public:
  virtual ~SpeechService() = default;
  virtual SpeechAuthorization authorizationStatus() = 0;
  virtual void requestAuthorization(std::function<void(SpeechAuthorization)> completion) = 0;
  virtual std::vector<std::string> supportedLocales() = 0;
  // None when no recognizer can be made for the locale.
  virtual std::shared_ptr<SpeechRecognizer> recognizerForLocale(const std::string& identifier) = 0;
  // The recognizer for the user's current locale (the default one), or none.
  virtual std::shared_ptr<SpeechRecognizer> defaultRecognizer() = 0;
  virtual std::string currentLocaleIdentifier() = 0;
  virtual std::shared_ptr<SpeechRecognitionRequest> makeRequest() = 0;
};

}  // namespace brintle::platform
