// FakeCapture: scripted capture sessions behind platform::AudioServices, and
// scripted stream converters (audio::AudioConverterFactory), for tests of
// capture-mode sessions.
//
// A FakeCapture hands out capture sessions that follow its script (device
// input fails with a message, output not attachable, not running after
// start), records what the session did with them, and lets the test deliver
// sample buffers on the session's capture queue and raise runtime errors.
// Converters made by it are FakeConverters (channel average + nearest-sample
// rate change, plain float32 input) that record each call. Header-only;
// thread-safe.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture_converter.h"
#include "platform/audio_services.h"
#include "runtime/serial_queue.h"

namespace brintle::testing {

struct CaptureScript {
  std::optional<std::string> openError{};  // openInput throws runtime_error(openError)
  bool attachSucceeds = true;
  bool runsAfterStart = true;
};

// A float32 buffer in the given layout.
inline platform::SampleBuffer makeFloatBuffer(const std::vector<float>& interleaved, double rate, uint32_t channels) {
  platform::SampleBuffer b;
  platform::StreamDescription f;
  f.sampleRate = rate;
  f.isFloat = true;
  f.bitsPerChannel = 32;
  f.channelsPerFrame = channels;
  f.isNonInterleaved = channels == 1;
  b.format = f;
  b.frameCount = static_cast<int64_t>(interleaved.size() / std::max<uint32_t>(channels, 1));
  std::vector<uint8_t> bytes(interleaved.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), interleaved.data(), bytes.size());
  b.buffers.push_back(std::move(bytes));
  return b;
}

inline platform::SampleBuffer makeMono16k(const std::vector<float>& samples) { return makeFloatBuffer(samples, 16000, 1); }

class FakeCapture : public std::enable_shared_from_this<FakeCapture> {
 public:
  struct ConverterCall {
    double inputRate;
    int64_t frames;
    int64_t capacity;
  };

  static std::shared_ptr<FakeCapture> create() { return std::shared_ptr<FakeCapture>(new FakeCapture()); }

  void setScript(CaptureScript s) {
    std::lock_guard g(m_);
    script_ = std::move(s);
  }
  // Makes convert() fail (absent result) from now on.
  void setConverterFails(bool f) {
    std::lock_guard g(m_);
    converterFails_ = f;
  }

  platform::AudioServices services(std::shared_ptr<platform::AudioHardware> hardware) {
    platform::AudioServices s;
    s.hardware = std::move(hardware);
    std::weak_ptr<FakeCapture> weak = weak_from_this();
    s.makeCaptureSession = [weak]() -> std::unique_ptr<platform::CaptureSession> {
      auto self = weak.lock();
      if (!self) return nullptr;
      std::lock_guard g(self->m_);
      ++self->capturesCreated_;
      return std::make_unique<Session>(self);
    };
    return s;
  }

  // Makes FakeConverters (for SessionPlatform::makeConverter).
  audio::AudioConverterFactory converterFactory() {
    std::weak_ptr<FakeCapture> weak = weak_from_this();
    return [weak](const platform::StreamDescription& in, double target) -> std::unique_ptr<audio::AudioConverter> {
      auto self = weak.lock();
      if (!self) return nullptr;
      std::lock_guard g(self->m_);
      ++self->convertersCreated_;
      return std::make_unique<Converter>(self, in, target);
    };
  }

  // Posts a buffer to the capture queue of the running capture; false when no
  // capture is attached (never started, or torn down).
  bool deliver(platform::SampleBuffer buffer) {
    std::function<void(const platform::SampleBuffer&)> cb;
    std::shared_ptr<runtime::SerialQueue> q;
    {
      std::lock_guard g(m_);
      if (!onBuffer_ || !queue_) return false;
      cb = onBuffer_;
      q = queue_;
    }
    q->async([cb, b = std::move(buffer)] { cb(b); });
    return true;
  }
  // deliver, then wait until the capture queue has handled it.
  bool deliverAndWait(platform::SampleBuffer buffer) {
    std::shared_ptr<runtime::SerialQueue> q;
    {
      std::lock_guard g(m_);
      q = queue_;
    }
    if (!deliver(std::move(buffer))) return false;
    q->drain();
    return true;
  }
  // Runs the runtime-error handler on the calling thread; false without one.
  bool failRuntime(std::optional<std::string> description) {
    std::function<void(std::optional<std::string>)> h;
    {
      std::lock_guard g(m_);
      h = errorHandler_;
    }
    if (!h) return false;
    h(std::move(description));
    return true;
  }

  // The handler the session registered last, kept after teardown (a
  // notification that was already on its way when the capture went down).
  std::function<void(std::optional<std::string>)> lastRuntimeErrorHandler() const {
    std::lock_guard g(m_);
    return lastErrorHandler_;
  }

  int capturesCreated() const { std::lock_guard g(m_); return capturesCreated_; }
  int convertersCreated() const { std::lock_guard g(m_); return convertersCreated_; }
  int teardowns() const { std::lock_guard g(m_); return teardowns_; }
  bool running() const { std::lock_guard g(m_); return running_; }
  std::optional<platform::CaptureDevice> openedDevice() const { std::lock_guard g(m_); return opened_; }
  std::optional<platform::StreamDescription> requestedFormat() const { std::lock_guard g(m_); return requested_; }
  std::string queueLabel() const { std::lock_guard g(m_); return queue_ ? queue_->label() : std::string(); }
  std::vector<ConverterCall> converterCalls() const { std::lock_guard g(m_); return converterCalls_; }

 private:
  FakeCapture() = default;

  class Session : public platform::CaptureSession {
   public:
    explicit Session(std::shared_ptr<FakeCapture> owner) : owner_(std::move(owner)) {}
    void openInput(const platform::CaptureDevice& device) override {
      std::lock_guard g(owner_->m_);
      if (owner_->script_.openError) throw std::runtime_error(*owner_->script_.openError);
      owner_->opened_ = device;
    }
    bool attachOutput(const platform::StreamDescription& format, std::shared_ptr<runtime::SerialQueue> queue,
                      std::function<void(const platform::SampleBuffer&)> onBuffer) override {
      std::lock_guard g(owner_->m_);
      if (!owner_->script_.attachSucceeds) return false;
      owner_->requested_ = format;
      owner_->queue_ = std::move(queue);
      owner_->onBuffer_ = std::move(onBuffer);
      return true;
    }
    void setRuntimeErrorHandler(std::function<void(std::optional<std::string>)> handler) override {
      std::lock_guard g(owner_->m_);
      owner_->errorHandler_ = handler;
      owner_->lastErrorHandler_ = std::move(handler);
    }
    void startRunning() override {
      std::lock_guard g(owner_->m_);
      owner_->running_ = owner_->script_.runsAfterStart;
    }
    bool isRunning() override {
      std::lock_guard g(owner_->m_);
      return owner_->running_;
    }
    void teardown() override {
      std::lock_guard g(owner_->m_);
      ++owner_->teardowns_;
      owner_->running_ = false;
      owner_->onBuffer_ = nullptr;
      owner_->errorHandler_ = nullptr;
    }

   private:
    std::shared_ptr<FakeCapture> owner_;
  };

  class Converter : public audio::AudioConverter {
   public:
    Converter(std::shared_ptr<FakeCapture> owner, platform::StreamDescription in, double target)
        : owner_(std::move(owner)), in_(in), target_(target) {}
    std::optional<std::vector<float>> convert(const platform::SampleBuffer& buffer, int64_t capacity) override {
      {
        std::lock_guard g(owner_->m_);
        owner_->converterCalls_.push_back({in_.sampleRate, buffer.frameCount, capacity});
        if (owner_->converterFails_) return std::nullopt;
      }
      const uint32_t ch = std::max<uint32_t>(in_.channelsPerFrame, 1);
      std::vector<float> mono(static_cast<size_t>(buffer.frameCount));
      for (int64_t i = 0; i < buffer.frameCount; ++i) {
        float sum = 0;
        for (uint32_t c = 0; c < ch; ++c) {
          float v = 0;
          if (in_.isNonInterleaved && ch > 1) {
            std::memcpy(&v, buffer.buffers[c].data() + i * 4, 4);
          } else {
            std::memcpy(&v, buffer.buffers[0].data() + (i * ch + c) * 4, 4);
          }
          sum += v;
        }
        mono[static_cast<size_t>(i)] = sum / static_cast<float>(ch);
      }
      std::vector<float> out;
      const double ratio = target_ / in_.sampleRate;
      // Carry the fractional position across buffers: the state a streaming
      // converter keeps between calls.
      while (position_ < static_cast<double>(buffer.frameCount) && static_cast<int64_t>(out.size()) < capacity) {
        out.push_back(mono[static_cast<size_t>(position_)]);
        position_ += 1.0 / ratio;
      }
      position_ -= static_cast<double>(buffer.frameCount);
      return out;
    }

   private:
    std::shared_ptr<FakeCapture> owner_;
    platform::StreamDescription in_;
    double target_;
    double position_ = 0;
  };

  mutable std::mutex m_;
  CaptureScript script_;
  bool converterFails_ = false;
  int capturesCreated_ = 0;
  int convertersCreated_ = 0;
  int teardowns_ = 0;
  bool running_ = false;
  std::optional<platform::CaptureDevice> opened_;
  std::optional<platform::StreamDescription> requested_;
  std::shared_ptr<runtime::SerialQueue> queue_;
  std::function<void(const platform::SampleBuffer&)> onBuffer_;
  std::function<void(std::optional<std::string>)> errorHandler_;
  std::function<void(std::optional<std::string>)> lastErrorHandler_;
  std::vector<ConverterCall> converterCalls_;
};

}  // namespace brintle::testing
