// How PulseAudio sources appear as the input devices of AudioHardware.
// This is the one place where the device model is mapped onto Pulse:
//
// - Device identifier: the source index + 1. Pulse index 0 is a valid
//   source, while identifier 0 means "no device"; the +1 keeps them apart
//   (PA_INVALID_INDEX, 0xFFFFFFFF, is never a source, so no overflow).
// - Devices: every source of the server, in index order. Sink monitors
//   ("monitor_of_sink" set) are devices with 0 input channels, so they are
//   never inputs; every other source has the channel count of its sample
//   format (pa_sample_spec).
// - UID: the source name (stable across restarts, what a record stream
//   names). Name: the source description.
// - Alive: the source state is RUNNING, IDLE or SUSPENDED and its active
//   port (if any) is not reported unavailable (jack unplugged). A source in
//   INVALID/INIT/UNLINKED state is dead.
// - Default input: the server's default source.
// - Transport: from the source's properties and its driver module, see
//   transportFromSource (priority order in the .cpp).
// - Capture device: a non-monitor source, looked up by name; the default
//   capture device is the default source when it is not a monitor.
// - Lid: /proc/acpi/button/lid/*/state saying "closed"; false without
//   such a file (desktops, containers).
// - Microphone authorization: there is no consent prompt on Linux.
//   Authorized when the server accepts our connection; Denied when it
//   refuses us (PA_ERR_ACCESS: wrong cookie, ACL); and Authorized as well
//   when no server can be reached at all, because nothing forbids access:
//   the missing audio then shows up where it belongs, as no device
//   (the no-audio-input error) when a capture starts, instead of a permission
//   failure the user cannot fix in any permission dialog. NotDetermined and
//   Restricted are never reported; requestMicAccess completes at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace brintle::platform::pulse {

// The facts of one source that the transport mapping reads.
struct SourceFacts {
  std::map<std::string, std::string> properties;  // the source's property list
  std::string driver;                             // e.g. "module-alsa-card.c"
  std::string activePort;                         // e.g. "analog-input-internal-mic"
  std::string description;
};

// Alive: state RUNNING, IDLE or SUSPENDED (pa_source_state_t values 0, 1, 2)
// and the active port not reported unavailable (`activePortUnavailable`).
bool isSourceAlive(int sourceState, bool activePortUnavailable);

// The transport code (TransportCode::*) of a source; an unrecognised source
// gets the code 'unkn', which the transport table shows as "other".
uint32_t transportFromSource(const SourceFacts& source);

// True when a lid state file under `lidDirectory` (…/<LID>/state) says
// "closed". False when there is none or it cannot be read.
bool lidClosedUnder(const std::string& lidDirectory);

}  // namespace brintle::platform::pulse
