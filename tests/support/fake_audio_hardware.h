// FakeAudioHardware: a scripted device list for tests of device selection,
// listing and microphone checks. Header-only; thread-safe (one mutex).
//
// Each FakeDevice answers the hardware queries with its fields; an absent
// optional field makes that query fail. Capture devices exist for every
// device with a UID and input channels, unless `captureDevices` is set
// explicitly.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_services.h"

namespace brintle::testing {

// With only an id given, a device reports itself alive with one input channel, but its UID, name
// and transport queries fail, and the derived capture lookup cannot find it.
struct FakeDevice {
  platform::AudioDeviceID id = 0;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::optional<uint32_t> transport;
  // Three answers are possible: true, false, or absent for a query that fails.
  std::optional<bool> alive = true;
  // Not optional, so this query has no failure state; 0 keeps the device listed but hides it from
  // the derived capture lookup.
  int inputChannels = 1;
};

// Each public method takes the mutex for itself, and std::mutex is not recursive, so no method may
// call another public one while holding it. A series of queries is not atomic: a setter on another
// thread can change the script between two of them.
class FakeAudioHardware : public platform::AudioHardware {
 public:
  FakeAudioHardware() = default;
  explicit FakeAudioHardware(std::vector<FakeDevice> devices, std::optional<platform::AudioDeviceID> defaultInput = {})
      : devices_(std::move(devices)), defaultInput_(defaultInput) {}

  // --- scripting -----------------------------------------------------------
  void setDevices(std::vector<FakeDevice> d) { std::lock_guard g(m_); devices_ = std::move(d); }
  // The id is not checked against the device list, so a default that names an unlisted device can
  // be scripted.
  void setDefaultInput(std::optional<platform::AudioDeviceID> id) { std::lock_guard g(m_); defaultInput_ = id; }
  void setLidClosed(bool closed) { std::lock_guard g(m_); lidClosed_ = closed; }
  // Replaces the derived capture-device table (UID -> device).
  void setCaptureDevices(std::map<std::string, platform::CaptureDevice> m) {
    std::lock_guard g(m_);
    // Even an empty map counts as explicit: every UID lookup then fails instead of going back to
    // the device list.
    captureDevices_ = std::move(m);
  }
  void setDefaultCaptureDevice(std::optional<platform::CaptureDevice> d) { std::lock_guard g(m_); defaultCapture_ = std::move(d); }
  void setMicStatus(platform::MicAuthorization s) { std::lock_guard g(m_); micStatus_ = s; }
  // The status a request leaves behind (the "user's answer"); absent: the
  // completion is never called (an unanswered prompt).
  void setMicRequestOutcome(std::optional<platform::MicAuthorization> s) { std::lock_guard g(m_); requestOutcome_ = s; }
  int micRequests() const { std::lock_guard g(m_); return micRequests_; }

  // --- AudioHardware -------------------------------------------------------
  std::vector<platform::AudioDeviceID> allDeviceIDs() override {
    std::lock_guard g(m_);
    std::vector<platform::AudioDeviceID> ids;
    for (const auto& d : devices_) ids.push_back(d.id);
    return ids;
  }
  std::optional<platform::AudioDeviceID> defaultInputDevice() override { std::lock_guard g(m_); return defaultInput_; }
  std::optional<bool> isAlive(platform::AudioDeviceID id) override {
    std::lock_guard g(m_);
    auto* d = find(id);
    // An unknown id gives the same absent answer as a listed device whose field is unset.
    return d ? d->alive : std::nullopt;
  }
  int inputChannelCount(platform::AudioDeviceID id) override {
    std::lock_guard g(m_);
    auto* d = find(id);
    return d ? d->inputChannels : 0;
  }
  std::optional<std::string> deviceUID(platform::AudioDeviceID id) override {
    std::lock_guard g(m_);
    auto* d = find(id);
    return d ? d->uid : std::nullopt;
  }
  std::optional<std::string> deviceName(platform::AudioDeviceID id) override {
    std::lock_guard g(m_);
    auto* d = find(id);
    return d ? d->name : std::nullopt;
  }
  std::optional<uint32_t> transportType(platform::AudioDeviceID id) override {
    std::lock_guard g(m_);
    auto* d = find(id);
    return d ? d->transport : std::nullopt;
  }
  bool isLidClosed() override { std::lock_guard g(m_); return lidClosed_; }

  std::optional<platform::CaptureDevice> captureDeviceWithUID(const std::string& uid) override {
    std::lock_guard g(m_);
    if (captureDevices_) {
      auto it = captureDevices_->find(uid);
      if (it == captureDevices_->end()) return std::nullopt;
      return it->second;
    }
    for (const auto& d : devices_) {
      // An absent UID never equals the requested string. A device without a name takes its UID as
      // name: UID "a" gives {"a", "a"}. A match without input channels is skipped and the search
      // goes on.
      if (d.uid == uid && d.inputChannels > 0) return platform::CaptureDevice{uid, d.name.value_or(uid)};
    }
    return std::nullopt;
  }
  std::optional<platform::CaptureDevice> defaultCaptureDevice() override { std::lock_guard g(m_); return defaultCapture_; }

  platform::MicAuthorization micAuthorizationStatus() override { std::lock_guard g(m_); return micStatus_; }
  void requestMicAccess(std::function<void(bool granted)> completion) override {
    std::optional<platform::MicAuthorization> outcome;
    {
      std::lock_guard g(m_);
      ++micRequests_;
      outcome = requestOutcome_;
      // Stored before the completion runs, so a status query made from inside it already sees the
      // answer.
      if (outcome) micStatus_ = *outcome;
    }
    // Called on the caller's thread after the lock is released; under the lock, a completion that
    // queries this object would deadlock.
    if (outcome) completion(*outcome == platform::MicAuthorization::Authorized);
  }

 private:
  // The caller must hold the mutex and use the pointer only under that lock, since setDevices
  // replaces the vector it points into. With duplicate ids the first device wins.
  const FakeDevice* find(platform::AudioDeviceID id) const {
    for (const auto& d : devices_)
      if (d.id == id) return &d;
    return nullptr;
  }

  mutable std::mutex m_;
  std::vector<FakeDevice> devices_;
  std::optional<platform::AudioDeviceID> defaultInput_;
  bool lidClosed_ = false;
  std::optional<std::map<std::string, platform::CaptureDevice>> captureDevices_;
  std::optional<platform::CaptureDevice> defaultCapture_;
  platform::MicAuthorization micStatus_ = platform::MicAuthorization::Authorized;
  std::optional<platform::MicAuthorization> requestOutcome_ = platform::MicAuthorization::Authorized;
  int micRequests_ = 0;
};

}  // namespace brintle::testing
