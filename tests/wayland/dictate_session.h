// What the brintle-dictate tests on sway share: the session user the host
// runs as, a folder of that user, the host's environment and the
// compositor's selections as that user sees them.
//
// The control socket answers only its own user, and sway (which runs bound
// commands) refuses to run as root: when the test runs as root, the host
// runs as sway's user, brintle-test.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "wayland/sway_server.h"

namespace brintle::testing {

inline std::string sessionUser() { return geteuid() == 0 ? "brintle-test" : ""; }

// A temporary folder that the session user owns.
struct UserDir {
  std::filesystem::path path;
  UserDir() {
    char tmpl[] = "/tmp/brintle-dictate-wl-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    if (!sessionUser().empty()) {
      const passwd* pw = getpwnam(sessionUser().c_str());
      if (!pw || chown(tmpl, pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed");
    }
  }
  ~UserDir() { std::filesystem::remove_all(path); }
  UserDir(const UserDir&) = delete;
  UserDir& operator=(const UserDir&) = delete;
};

// The host's environment: the compositor's runtime folder (where `toggle`,
// run by sway, looks for the socket), private state and configuration.
inline std::vector<std::pair<std::string, std::string>> hostEnvironment(const SwayServer& sway, const UserDir& dir) {
  return {{"XDG_RUNTIME_DIR", sway.dir() + "/run"},
          {"XDG_STATE_HOME", (dir.path / "state").string()},
          {"XDG_CONFIG_HOME", (dir.path / "config").string()},
          {"HOME", dir.path.string()},
          {"DBUS_SESSION_BUS_ADDRESS", ""}};
}

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A selection of the compositor as the session user sees it (wl-paste);
// nothing when it holds none.
inline std::optional<std::string> waylandSelection(const SwayServer& sway, bool primary) {
  std::string command;
  if (!sessionUser().empty()) {
    const passwd* pw = getpwnam(sessionUser().c_str());
    if (!pw) return std::nullopt;
    command = "setpriv --reuid=" + std::to_string(pw->pw_uid) + " --regid=" + std::to_string(pw->pw_gid) +
              " --clear-groups -- ";
  }
  command += "env XDG_RUNTIME_DIR='" + sway.dir() + "/run' WAYLAND_DISPLAY='" + sway.socket() +
             "' timeout 20 wl-paste --no-newline" + (primary ? " --primary" : "") + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

inline bool wlClipboardInstalled() {
  return std::system("command -v wl-copy > /dev/null && command -v wl-paste > /dev/null") == 0;
}

}  // namespace brintle::testing
