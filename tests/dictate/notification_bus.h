// NotificationBus: a private D-Bus session bus (PrivateSessionBus) with a
// freedesktop notification service on it (notification_server.py) that
// records every notification it gets, for tests of programs that notify.
// Header-only; stopped by the destructor.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/private_session_bus.h"

namespace brintle::testing {

// A private session bus with a notification service that records what it
// is sent.
inline std::string sourceDir() {
  const char* d = std::getenv("BRINTLE_SOURCE_DIR");
  return d ? d : ".";
}

class NotificationBus {
 public:
  explicit NotificationBus(const std::filesystem::path& dir)
      : record_(dir / "notifications"),
        bus_(sourceDir() + "/tests/dictate/notification_server.py", {record_.string()}) {}
  bool ready() const { return bus_.ready(); }
  const std::string& address() const { return bus_.address(); }
  std::string text() const {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<nlohmann::json> received() {
    std::vector<nlohmann::json> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }

 private:
  std::filesystem::path record_;
  PrivateSessionBus bus_;
};

inline bool haveNotificationParts() { return PrivateSessionBus::partsInstalled(); }

}  // namespace brintle::testing
