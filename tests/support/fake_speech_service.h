// FakeSpeechService: a scripted platform speech service for tests of the
// helper's commands and dictation session. Header-only; thread-safe.
//
// Script: the authorization status and what a request answers (absent: the
// callback never comes), the supported locale identifiers, the identifiers a
// recognizer can be made for (compared case- and separator-blind; the
// recognizer reports the identifier as asked), which of them are available,
// and the current locale. Recognizers deliver on the callback queue the
// session sets; the test drives the last task (partial/final results,
// errors) and sees what the request received. By default a cancelled task
// answers with the "cancelled" error, and end of audio produces nothing until
// the test delivers (set `finalOnEndAudio` for an automatic final result).
#pragma once

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/speech_services.h"
#include "runtime/serial_queue.h"

namespace brintle::testing {

class FakeSpeechService : public platform::SpeechService, public std::enable_shared_from_this<FakeSpeechService> {
 public:
  struct Request : platform::SpeechRecognitionRequest {
    void setShouldReportPartialResults(bool on) override { std::lock_guard g(m); partial = on; }
    void setAddsPunctuation(bool on) override { std::lock_guard g(m); punctuation = on; }
    void append(const platform::SampleBuffer& b) override;
    void endAudio() override;

    std::mutex m;
    bool partial = false;
    bool punctuation = false;
    std::vector<platform::SampleBuffer> buffers;
    int endAudioCalls = 0;
    size_t buffersAtEndAudio = 0;  // buffers appended before the first end of audio
    // Called (without the lock) as each buffer arrives, before it is kept.
    std::function<void()> onAppend;
    std::weak_ptr<FakeSpeechService> owner;
  };

  class Recognizer : public platform::SpeechRecognizer {
   public:
    Recognizer(std::weak_ptr<FakeSpeechService> owner, std::string id, bool available)
        : owner_(std::move(owner)), id_(std::move(id)), available_(available) {}
    bool isAvailable() override { return available_; }
    bool prepare() override {
      if (auto o = owner_.lock()) o->waitUntilReady();
      return available_;
    }
    std::string localeIdentifier() override { return id_; }
    void setCallbackQueue(std::shared_ptr<runtime::SerialQueue> q) override { std::lock_guard g(m_); queue_ = std::move(q); }
    std::shared_ptr<platform::SpeechRecognitionTask> startTask(std::shared_ptr<platform::SpeechRecognitionRequest> r,
                                                               platform::SpeechResultHandler handler) override {
      auto self = owner_.lock();
      std::shared_ptr<runtime::SerialQueue> q;
      {
        std::lock_guard g(m_);
        if (!queue_) queue_ = std::make_shared<runtime::SerialQueue>("fake.recognition");
        q = queue_;
      }
      auto task = std::make_shared<Task>(q, std::move(handler));
      if (self) self->taskStarted(task, std::dynamic_pointer_cast<Request>(r));
      return task;
    }
    std::shared_ptr<runtime::SerialQueue> queue() { std::lock_guard g(m_); return queue_; }

   private:
    std::weak_ptr<FakeSpeechService> owner_;
    std::string id_;
    bool available_;
    std::mutex m_;
    std::shared_ptr<runtime::SerialQueue> queue_;
  };

  class Task : public platform::SpeechRecognitionTask, public std::enable_shared_from_this<Task> {
   public:
    Task(std::shared_ptr<runtime::SerialQueue> q, platform::SpeechResultHandler h) : queue_(std::move(q)), handler_(std::move(h)) {}
    void cancel() override {
      bool answer;
      {
        std::lock_guard g(m_);
        ++cancels_;
        cancelled_ = true;
        answer = answerCancel_;
      }
      if (answer) deliverError(platform::SpeechErrors::make(platform::SpeechErrors::cancelled, "cancelled"));
    }
    // Call the handler on the callback queue (asynchronously). Each carries
    // only the object it delivers; the empty side is made at the call.
    void deliverResult(platform::SpeechResult r) {
      queue_->async([self = shared_from_this(), r] { self->handler_(r, std::nullopt); });
    }
    void deliverError(platform::SpeechError e) {
      queue_->async([self = shared_from_this(), e] { self->handler_(std::nullopt, e); });
    }
    void result(const std::string& text, bool isFinal) { deliverResult(platform::SpeechResult{text, isFinal}); }
    void error(const std::string& domain, int64_t code, const std::string& message) {
      deliverError(platform::SpeechError{domain, code, message});
    }
    // The final result that end of audio produces; like the platform's, it is
    // not delivered once the task has been cancelled.
    void finalAfterEndOfAudio(const std::string& text) {
      queue_->async([self = shared_from_this(), text] {
        {
          std::lock_guard g(self->m_);
          if (self->cancelled_) return;
        }
        self->handler_(platform::SpeechResult{text, true}, std::nullopt);
      });
    }
    void drain() { queue_->drain(); }
    // What progress() reports (none: the task cannot tell).
    void setProgress(std::optional<platform::SpeechTaskProgress> p) { std::lock_guard g(m_); progress_ = p; }
    std::optional<platform::SpeechTaskProgress> progress() override { std::lock_guard g(m_); return progress_; }
    int cancels() { std::lock_guard g(m_); return cancels_; }
    void setAnswerCancel(bool a) { std::lock_guard g(m_); answerCancel_ = a; }

   private:
    std::shared_ptr<runtime::SerialQueue> queue_;
    platform::SpeechResultHandler handler_;
    std::mutex m_;
    int cancels_ = 0;
    bool cancelled_ = false;
    bool answerCancel_ = true;
    std::optional<platform::SpeechTaskProgress> progress_;
  };

  static std::shared_ptr<FakeSpeechService> create() { return std::shared_ptr<FakeSpeechService>(new FakeSpeechService()); }

  // --- scripting -----------------------------------------------------------
  void setStatus(platform::SpeechAuthorization s) { std::lock_guard g(m_); status_ = s; }
  void setRequestOutcome(std::optional<platform::SpeechAuthorization> s) { std::lock_guard g(m_); outcome_ = s; }
  void setSupported(std::vector<std::string> ids) { std::lock_guard g(m_); supported_ = std::move(ids); }
  // Identifiers a recognizer can be made for, with their availability.
  void setCreatable(std::vector<std::pair<std::string, bool>> ids) { std::lock_guard g(m_); creatable_ = std::move(ids); }
  void setCurrentLocale(std::string id) { std::lock_guard g(m_); current_ = std::move(id); }
  void setFinalOnEndAudio(std::optional<std::string> text) { std::lock_guard g(m_); finalOnEnd_ = std::move(text); }
  // Given to the requests made from now on (Request::onAppend).
  void setOnAppend(std::function<void()> hook) { std::lock_guard g(m_); onAppend_ = std::move(hook); }
  // Recognizers stay "getting ready" (prepare blocks) until setReady(true).
  void setReady(bool ready) {
    std::lock_guard g(m_);
    ready_ = ready;
    readyCv_.notify_all();
  }
  void waitUntilReady() {
    std::unique_lock g(m_);
    readyCv_.wait(g, [&] { return ready_; });
  }

  // --- observation ---------------------------------------------------------
  int authorizationRequests() { std::lock_guard g(m_); return requests_; }
  std::shared_ptr<Task> lastTask() { std::lock_guard g(m_); return task_; }
  std::shared_ptr<Request> lastRequest() { std::lock_guard g(m_); return request_; }
  std::vector<std::string> createdFor() { std::lock_guard g(m_); return createdFor_; }

  // --- SpeechService -------------------------------------------------------
  platform::SpeechAuthorization authorizationStatus() override { std::lock_guard g(m_); return status_; }
  void requestAuthorization(std::function<void(platform::SpeechAuthorization)> completion) override {
    std::optional<platform::SpeechAuthorization> o;
    {
      std::lock_guard g(m_);
      ++requests_;
      o = outcome_;
      if (o) status_ = *o;
    }
    if (o) completion(*o);
  }
  std::vector<std::string> supportedLocales() override { std::lock_guard g(m_); return supported_; }
  std::shared_ptr<platform::SpeechRecognizer> recognizerForLocale(const std::string& id) override {
    std::lock_guard g(m_);
    createdFor_.push_back(id);
    for (const auto& [c, available] : creatable_)
      if (key(c) == key(id)) return std::make_shared<Recognizer>(weak_from_this(), id, available);
    return nullptr;
  }
  std::shared_ptr<platform::SpeechRecognizer> defaultRecognizer() override { return recognizerForLocale(currentLocaleIdentifier()); }
  std::string currentLocaleIdentifier() override { std::lock_guard g(m_); return current_; }
  std::shared_ptr<platform::SpeechRecognitionRequest> makeRequest() override {
    auto r = std::make_shared<Request>();
    r->owner = weak_from_this();
    std::lock_guard g(m_);
    r->onAppend = onAppend_;
    request_ = r;
    return r;
  }

 private:
  FakeSpeechService() = default;
  static std::string key(std::string s) {
    for (char& c : s) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  void taskStarted(std::shared_ptr<Task> t, std::shared_ptr<Request> r) {
    std::lock_guard g(m_);
    task_ = std::move(t);
    if (r) request_ = std::move(r);
  }
  void endAudioSeen() {
    std::optional<std::string> text;
    std::shared_ptr<Task> task;
    {
      std::lock_guard g(m_);
      text = finalOnEnd_;
      task = task_;
    }
    if (text && task) task->finalAfterEndOfAudio(*text);
  }

  std::mutex m_;
  platform::SpeechAuthorization status_ = platform::SpeechAuthorization::Authorized;
  std::optional<platform::SpeechAuthorization> outcome_ = platform::SpeechAuthorization::Authorized;
  std::vector<std::string> supported_{"en-US"};
  std::vector<std::pair<std::string, bool>> creatable_{{"en-US", true}};
  std::string current_ = "en_US";
  std::optional<std::string> finalOnEnd_;
  bool ready_ = true;
  std::function<void()> onAppend_;
  std::condition_variable readyCv_;
  int requests_ = 0;
  std::shared_ptr<Task> task_;
  std::shared_ptr<Request> request_;
  std::vector<std::string> createdFor_;
};

inline void FakeSpeechService::Request::append(const platform::SampleBuffer& b) {
  std::function<void()> hook;
  {
    std::lock_guard g(m);
    hook = onAppend;
  }
  if (hook) hook();
  std::lock_guard g(m);
  buffers.push_back(b);
}
inline void FakeSpeechService::Request::endAudio() {
  {
    std::lock_guard g(m);
    if (endAudioCalls++ == 0) buffersAtEndAudio = buffers.size();
  }
  if (auto o = owner.lock()) o->endAudioSeen();
}

}  // namespace brintle::testing
