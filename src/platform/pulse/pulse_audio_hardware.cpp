// AudioHardware over a PulseAudio server: source queries, the default input,
// the lid state and microphone authorization.
#include "platform/pulse/pulse_audio_hardware.h"

#include <pulse/pulseaudio.h>

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_devices.h"

namespace brintle::platform::pulse {

// What one query copies out of a pa_source_info.
struct SourceSnapshot {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  unsigned channels = 0;
  // True for a source that records what a sink plays. Such sources are never offered as capture
  // devices.
  bool isMonitor = false;
  bool alive = false;
  SourceFacts facts;
};

namespace {

constexpr const char* kClientName = "brintle-speech";

// Copies every value it needs, because the strings and lists behind a pa_source_info belong to the
// library and are valid only during the callback.
SourceSnapshot snapshot(const pa_source_info* i) {
  SourceSnapshot s;
  s.index = i->index;
  s.name = i->name ? i->name : "";
  s.description = i->description ? i->description : "";
  s.channels = i->sample_spec.channels;
  s.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
  // Only a port explicitly reported as unavailable counts as unplugged. An unknown state, or a
  // source without ports, does not.
  s.alive = isSourceAlive(i->state, i->active_port != nullptr && i->active_port->available == PA_PORT_AVAILABLE_NO);
  if (i->proplist) {
    // The iteration state has to start as null; the iterator returns null after the last key.
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(i->proplist, &state)) {
      const char* value = pa_proplist_gets(i->proplist, key);
      // pa_proplist_gets returns null for a value that is not valid text, and such an entry is
      // left out.
      if (value) s.facts.properties[key] = value;
    }
  }
  s.facts.driver = i->driver ? i->driver : "";
  s.facts.activePort = (i->active_port && i->active_port->name) ? i->active_port->name : "";
  s.facts.description = s.description;
  return s;
}

// Lives on the stack of the querying method and is filled by onSourceInfo on the mainloop's
// thread, so the method must not return before the operation has ended.
struct SourceQuery {
  pa_threaded_mainloop* loop;
  std::vector<SourceSnapshot> sources;
  bool failed = false;
};

// Runs once per source with eol 0, then once more with a positive eol at the end of the list or a
// negative one on an error. Three sources thus make four calls, and only the last wakes the
// waiting thread.
void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<SourceQuery*>(userdata);
  if (eol < 0) q->failed = true;
  if (eol == 0 && info) q->sources.push_back(snapshot(info));
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

struct ServerQuery {
  pa_threaded_mainloop* loop;
  std::optional<std::string> defaultSource;
};

// Called once. On a failure `info` is null and defaultSource stays empty, but the waiting thread
// still has to be woken.
void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<ServerQuery*>(userdata);
  if (info && info->default_source_name) q->defaultSource = info->default_source_name;
  pa_threaded_mainloop_signal(q->loop, 0);
}

// Identifier <-> source index (see pulse_devices.h).
AudioDeviceID idForIndex(uint32_t index) { return index + 1; }
// Identifiers are the source index plus one, which keeps 0 free for "no device": source 0 has
// identifier 1, and identifier 5 gives index 4.
std::optional<uint32_t> indexForID(AudioDeviceID id) {
  if (id == 0) return std::nullopt;
  return id - 1;
}

// `ok` tells a failed query apart from a server that has no sources, since both can return an
// empty list.
std::vector<SourceSnapshot> listSources(PulseConnection* c, bool* ok) {
  SourceQuery q{c->loop(), {}, false};
  LoopLock lock(c->loop());
  *ok = c->runLocked(pa_context_get_source_info_list(c->context(), onSourceInfo, &q)) && !q.failed;
  return q.sources;
}

}  // namespace

PulseAudioHardware::PulseAudioHardware(std::string lidDirectory) : lidDirectory_(std::move(lidDirectory)) {}
PulseAudioHardware::~PulseAudioHardware() = default;

// Reuses the connection while it is ready; otherwise drops it and connects anew, so a restarted
// server is picked up at the next query. The returned pointer holds only until the next call that
// reconnects, and `errorCode` is written only on failure.
PulseConnection* PulseAudioHardware::connection(int* errorCode) {
  if (connection_ && connection_->isReady()) return connection_.get();
  connection_.reset();
  PulseConnection::Failure failure;
  connection_ = PulseConnection::connect(kClientName, &failure);
  if (!connection_ && errorCode) *errorCode = failure.code;
  return connection_.get();
}

// The caller holds mutex_, so no other thread can replace the connection during the query. Nothing
// is returned when the source has gone since its index was learned.
std::optional<SourceSnapshot> PulseAudioHardware::sourceByIndex(uint32_t index) {
  PulseConnection* c = connection();
  if (!c) return std::nullopt;
  SourceQuery q{c->loop(), {}, false};
  // The threaded mainloop must be locked while another thread uses its context; its callbacks run
  // under the same lock, so `q` is not read while being filled.
  LoopLock lock(c->loop());
  if (!c->runLocked(pa_context_get_source_info_by_index(c->context(), index, onSourceInfo, &q)) || q.failed ||
      q.sources.empty()) {
    return std::nullopt;
  }
  return q.sources.front();
}

std::optional<SourceSnapshot> PulseAudioHardware::sourceByName(const std::string& name) {
  PulseConnection* c = connection();
  if (!c) return std::nullopt;
  SourceQuery q{c->loop(), {}, false};
  LoopLock lock(c->loop());
  if (!c->runLocked(pa_context_get_source_info_by_name(c->context(), name.c_str(), onSourceInfo, &q)) || q.failed ||
      q.sources.empty()) {
    return std::nullopt;
  }
  return q.sources.front();
}

// Nothing means either that the query failed or that the server named no default source; callers
// treat both alike.
std::optional<std::string> PulseAudioHardware::defaultSourceName() {
  PulseConnection* c = connection();
  if (!c) return std::nullopt;
  ServerQuery q{c->loop(), std::nullopt};
  LoopLock lock(c->loop());
  if (!c->runLocked(pa_context_get_server_info(c->context(), onServerInfo, &q))) return std::nullopt;
  return q.defaultSource;
}

// Monitor sources are listed too; inputChannelCount gives 0 for them, which tells them apart from
// real inputs. A failed query gives an empty list.
std::vector<AudioDeviceID> PulseAudioHardware::allDeviceIDs() {
  std::lock_guard guard(mutex_);
  PulseConnection* c = connection();
  if (!c) return {};
  bool ok = false;
  auto sources = listSources(c, &ok);
  if (!ok) return {};
  std::vector<AudioDeviceID> ids;
  for (const auto& s : sources) ids.push_back(idForIndex(s.index));
  return ids;
}

std::optional<AudioDeviceID> PulseAudioHardware::defaultInputDevice() {
  std::lock_guard guard(mutex_);
  auto name = defaultSourceName();
  if (!name || name->empty()) return std::nullopt;
  // The default is known only by name, so a second query finds its index. If the source disappears
  // between the two, there is no default device.
  auto s = sourceByName(*name);
  if (!s) return std::nullopt;
  return idForIndex(s->index);
}

// Nothing means the source could not be found or asked about; false means it exists but is not
// usable now.
std::optional<bool> PulseAudioHardware::isAlive(AudioDeviceID id) {
  std::lock_guard guard(mutex_);
  auto index = indexForID(id);
  if (!index) return std::nullopt;
  auto s = sourceByIndex(*index);
  if (!s) return std::nullopt;
  return s->alive;
}

int PulseAudioHardware::inputChannelCount(AudioDeviceID id) {
  std::lock_guard guard(mutex_);
  auto index = indexForID(id);
  if (!index) return 0;
  auto s = sourceByIndex(*index);
  // A monitor source has channels of its own but counts as no input, the same as a source that is
  // gone.
  if (!s || s->isMonitor) return 0;
  return static_cast<int>(s->channels);
}

std::optional<std::string> PulseAudioHardware::deviceUID(AudioDeviceID id) {
  std::lock_guard guard(mutex_);
  auto index = indexForID(id);
  if (!index) return std::nullopt;
  auto s = sourceByIndex(*index);
  if (!s) return std::nullopt;
  // The server's source name serves as the UID, so captureDeviceWithUID can find the source by it
  // again. The index behind an AudioDeviceID is assigned by the running server and does not carry
  // over a restart.
  return s->name;
}

std::optional<std::string> PulseAudioHardware::deviceName(AudioDeviceID id) {
  std::lock_guard guard(mutex_);
  auto index = indexForID(id);
  if (!index) return std::nullopt;
  auto s = sourceByIndex(*index);
  if (!s) return std::nullopt;
  // May be empty when the server gave no description; only the CaptureDevice results below fall
  // back to the name.
  return s->description;
}

std::optional<uint32_t> PulseAudioHardware::transportType(AudioDeviceID id) {
  std::lock_guard guard(mutex_);
  auto index = indexForID(id);
  if (!index) return std::nullopt;
  auto s = sourceByIndex(*index);
  if (!s) return std::nullopt;
  return transportFromSource(s->facts);
}

// Uses neither the server connection nor mutex_, so it does not wait for a query running on
// another thread.
bool PulseAudioHardware::isLidClosed() { return lidClosedUnder(lidDirectory_); }

std::optional<CaptureDevice> PulseAudioHardware::captureDeviceWithUID(const std::string& uid) {
  std::lock_guard guard(mutex_);
  if (uid.empty()) return std::nullopt;
  auto s = sourceByName(uid);
  if (!s || s->isMonitor) return std::nullopt;
  // The name stands in for a missing description, so the device still has a label to show.
  return CaptureDevice{s->name, s->description.empty() ? s->name : s->description};
}

std::optional<CaptureDevice> PulseAudioHardware::defaultCaptureDevice() {
  std::lock_guard guard(mutex_);
  auto name = defaultSourceName();
  if (!name || name->empty()) return std::nullopt;
  auto s = sourceByName(*name);
  // When the default source is a monitor there is no capture device, although defaultInputDevice
  // still returns its identifier.
  if (!s || s->isMonitor) return std::nullopt;
  return CaptureDevice{s->name, s->description.empty() ? s->name : s->description};
}

MicAuthorization PulseAudioHardware::micAuthorizationStatus() {
  std::lock_guard guard(mutex_);
  int code = PA_OK;
  if (connection(&code)) return MicAuthorization::Authorized;
  // Only a refusal by the server counts as denied. Another failure, such as no server running,
  // says nothing about permission and is reported as authorized.
  return code == PA_ERR_ACCESS ? MicAuthorization::Denied : MicAuthorization::Authorized;
}

void PulseAudioHardware::requestMicAccess(std::function<void(bool granted)> completion) {
  // No prompt exists: answer at once with the current status.
  const bool granted = micAuthorizationStatus() == MicAuthorization::Authorized;
  // Runs on the calling thread before this method returns. mutex_ has been released by then, so
  // the completion may call this object again.
  if (completion) completion(granted);
}

}  // namespace brintle::platform::pulse
