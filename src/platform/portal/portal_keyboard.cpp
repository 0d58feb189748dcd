/*
 * Types text on the desktop by sending each key symbol as a press and a release call to a
 * RemoteDesktop session. PortalKeySynthesizer::create opens the bus, then creates the session,
 * selects the keyboard and starts it, in that order, because the later calls carry the handle the
 * first one returns. The stored token goes out with the selection, and the token Start returns
 * takes its place. Typed text and Return both go through tap(), which marks the session lost at
 * the first failed event and sends nothing after that. The finished object owns the bus and closes
 * the session when it is destroyed.
 */
#include "platform/portal/portal_keyboard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdlib>

#include "platform/portal/portal_bus.h"
#include "platform/wayland/wayland_keyboard.h"
#include "runtime/regular_file.h"

namespace brintle::platform::portal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr uint32_t kKeyboard = 1;        // device type KEYBOARD
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr size_t kMaxTokenBytes = 4096;

// The error code overload keeps remove from throwing, and a file that is already missing is no
// failure.
void removeToken(const std::optional<fs::path>& path) {
  std::error_code ec;
  if (path) fs::remove(*path, ec);
}

}  // namespace

std::optional<fs::path> restoreTokenPath() {
  fs::path base;
  // A relative XDG_STATE_HOME counts as unset: with the value "state" and HOME=/home/u, the base
  // becomes /home/u/.local/state.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state && fs::path(state).is_absolute()) {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return base / "brintle" / "remote-desktop-restore-token";
}

std::optional<std::string> readRestoreToken(const fs::path& path) {
  try {
    bool complete = false;
    // The file written by writeRestoreToken ends with a newline, so trailing line ends are
    // stripped: "abc\n" reads back as "abc".
    std::string token = runtime::readRegularFile(path, kMaxTokenBytes, &complete);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // A token that was read only in part is refused, not passed on in shortened form.
    if (!complete || token.empty()) return std::nullopt;
    return token;
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

bool writeRestoreToken(const fs::path& path, const std::string& token) {
  std::error_code ec;
  const fs::path dir = path.parent_path();
  // Folders made here are private (0700); the umask cannot widen that.
  for (fs::path p; const auto& part : dir) {
    // p grows by one component per pass ("/", "/home", "/home/u"), so parents are made before
    // their children. Folders that exist already keep their mode.
    p /= part;
    if (p.empty() || fs::exists(p, ec)) continue;
    // EEXIST is accepted because another process may make the folder between the check and this
    // call.
    if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // The temporary file shares the target's folder because rename replaces a file atomically only
  // within one file system. The process id keeps two running instances from using the same name.
  const fs::path temp = dir / (path.filename().string() + ".tmp" + std::to_string(getpid()));
  // A file left by an earlier process with the same id would make O_EXCL fail below.
  fs::remove(temp, ec);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = token + "\n";
  // The umask may have taken bits out of the mode given to open, so fchmod sets 0600 exactly. A
  // short write counts as a failure.
  bool ok = fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // close stands first in the expression so that the descriptor is released even when the write
  // failed.
  ok = ::close(fd) == 0 && ok;
  // Until this succeeds the old token file stays as it was.
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) fs::remove(temp, ec);
  return ok;
}

bool remoteDesktopKeyboardAvailable() {
  std::string error;
  auto bus = PortalBus::open(error);
  if (!bus) return false;
  const auto types = bus->property(kRemoteDesktop, "AvailableDeviceTypes");
  // The property is a bit mask: 3 contains the keyboard bit, 2 does not.
  return types && (*types & kKeyboard);
}

std::unique_ptr<PortalKeySynthesizer> PortalKeySynthesizer::create(std::string& error, const Timeouts& timeouts) {
  auto bus = PortalBus::open(error);
  if (!bus) return nullptr;
  const auto types = bus->property(kRemoteDesktop, "AvailableDeviceTypes");
  if (!types || !(*types & kKeyboard)) {
    error = "the desktop portal offers no remote keyboard (org.freedesktop.portal.RemoteDesktop)";
    return nullptr;
  }

  const PortalResponse created =
      bus->request(kRemoteDesktop, "CreateSession", {}, {{"session_handle_token", bus->newToken()}}, timeouts.setup);
  const std::string session = created.strings.count("session_handle") ? created.strings.at("session_handle") : "";
  if (!created.granted() || session.empty()) {
    error = "the desktop portal made no remote desktop session" + (created.error.empty() ? "" : ": " + created.error);
    return nullptr;
  }
  // Ends the portal session on each early return below. It is declared after `bus`, so it is
  // destroyed first, while the connection still exists.
  struct SessionCloser {
    PortalBus* bus;
    std::string session;
    ~SessionCloser() {
      if (bus) bus->closeSession(session);
    }
  } closer{bus.get(), session};
  const auto appendSession = [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); };

  const auto tokenPath = restoreTokenPath();
  const auto stored = tokenPath ? readRestoreToken(*tokenPath) : std::nullopt;
  VarDict selection{{"types", kKeyboard}, {"persist_mode", kPersistUntilRevoked}};
  if (stored) selection.emplace_back("restore_token", *stored);
  const PortalResponse selected = bus->request(kRemoteDesktop, "SelectDevices", appendSession, selection, timeouts.setup);
  if (!selected.granted()) {
    if (stored) removeToken(tokenPath);  // a token is spent once sent
    error = "the desktop portal refused the keyboard" + (selected.error.empty() ? "" : ": " + selected.error);
    return nullptr;
  }

  const PortalResponse started = bus->request(
      kRemoteDesktop, "Start",
      [&](sd_bus_message* m) { return sd_bus_message_append(m, "os", session.c_str(), ""); }, {}, timeouts.grant);
  const auto token = started.strings.find("restore_token");
  if (!started.granted()) {
    // The token already went out with SelectDevices, so it is spent although Start failed.
    if (stored) removeToken(tokenPath);
    if (started.outcome == PortalResponse::Outcome::Answered)
      error = started.code == 1 ? "the user refused to let this program type (remote desktop keyboard)"
                                : "the desktop portal did not grant the keyboard";
    else
      error = started.error;
    return nullptr;
  }
  if (tokenPath) {
    if (token != started.strings.end() && !token->second.empty()) writeRestoreToken(*tokenPath, token->second);
    else if (stored) removeToken(tokenPath);
  }
  const auto devices = started.numbers.find("devices");
  // A granted Start can still leave the keyboard out, so the devices it reports are checked as
  // well.
  if (devices == started.numbers.end() || !(devices->second & kKeyboard)) {
    error = "the desktop granted no keyboard";
    return nullptr;
  }
  // The synthesizer closes the session from here on; without this line the closer would end it on
  // return.
  closer.bus = nullptr;
  return std::unique_ptr<PortalKeySynthesizer>(new PortalKeySynthesizer(std::move(bus), session));
}

PortalKeySynthesizer::PortalKeySynthesizer(std::unique_ptr<PortalBus> bus, std::string session)
    : bus_(std::move(bus)), session_(std::move(session)) {}

PortalKeySynthesizer::~PortalKeySynthesizer() { bus_->closeSession(session_); }

size_t PortalKeySynthesizer::tap(const std::vector<uint32_t>& keysyms) {
  if (lost_) return 0;
  std::vector<std::function<int(sd_bus_message*)>> events;
  // Two events per key, in order: keys A and B give A down, A up, B down, B up. The division by
  // two below relies on this layout.
  for (const uint32_t keysym : keysyms)
    for (const uint32_t state : {1u, 0u})
      events.push_back([this, keysym, state](sd_bus_message* m) {
        int r = sd_bus_message_append(m, "o", session_.c_str());
        if (r >= 0) r = appendVarDict(m, {});
        if (r >= 0) r = sd_bus_message_append(m, "iu", int32_t(keysym), state);
        return r;
      });
  std::string error;
  const size_t done = bus_->callInOrder(kPortalObject, kRemoteDesktop, "NotifyKeyboardKeysym", events, error);
  if (done == events.size()) return keysyms.size();
  lost_ = true;
  lostReason_ = "the desktop portal stopped taking key events (" + error + ")";
  // With A and B, a failure at index 3 (B up) gives 3 / 2 = 1: only A counts as typed.
  return done / 2;  // keys whose press and release both arrived
}

// One key symbol per character, so tap()'s count is also a count of characters: 2 of 5 typed adds
// 3 to notTyped_. The result is false only when nothing of a non-empty text got through.
bool PortalKeySynthesizer::typeCharacters(const std::u32string& characters) {
  std::vector<uint32_t> keysyms;
  for (const char32_t c : characters) keysyms.push_back(wayland::keysymForCharacter(c));
  const size_t typed = tap(keysyms);
  notTyped_ += characters.size() - typed;
  return typed > 0 || characters.empty();
}

bool PortalKeySynthesizer::pressReturn() { return tap({XKB_KEY_Return}) == 1; }

std::string PortalKeySynthesizer::notTypedReason() const {
  return lostReason_.empty() ? KeySynthesizer::notTypedReason() : lostReason_;
}

}  // namespace brintle::platform::portal
