// NotificationBus: a private D-Bus session bus (dbus-daemon) with a
// freedesktop notification service on it (notification_server.py) that
// records every notification it gets, for tests of programs that notify.
// Header-only; stopped by the destructor.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/child_process.h"

namespace brintle::testing {

// A private session bus with a notification service that records what it
// is sent.
inline std::string sourceDir() {
  const char* d = std::getenv("BRINTLE_SOURCE_DIR");
  return d ? d : ".";
}

class NotificationBus {
 public:
  explicit NotificationBus(const std::filesystem::path& dir) : record_(dir / "notifications") {
    runtime::ChildLaunch bus;
    bus.program = "dbus-daemon";
    bus.args = {"--session", "--nofork", "--print-address=1"};
    bus.errorOutput = runtime::ChildLaunch::ErrorOutput::Discard;
    daemon_ = runtime::ChildProcess::spawn(bus);
    address_ = firstLine(*daemon_);
    runtime::ChildLaunch service;
    service.program = "/usr/bin/python3";
    service.args = {sourceDir() + "/tests/dictate/notification_server.py", record_.string()};
    service.environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
    service_ = runtime::ChildProcess::spawn(service);
    ready_ = firstLine(*service_) == "ready";
  }
  ~NotificationBus() {
    if (service_) service_->closeInput();
    if (service_ && !service_->waitFor(std::chrono::seconds(5))) service_->sendSignal(SIGKILL);
    if (daemon_) daemon_->sendSignal(SIGTERM);
  }
  bool ready() const { return ready_ && !address_.empty(); }
  const std::string& address() const { return address_; }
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
  static std::string firstLine(runtime::ChildProcess& c) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !c.outputEnded()) {
      pollfd p{c.outputFd(), POLLIN, 0};
      poll(&p, 1, 100);
      auto lines = c.readLines();
      if (!lines.empty()) return lines[0];
    }
    return "";
  }
  std::filesystem::path record_;
  std::string address_;
  std::unique_ptr<runtime::ChildProcess> daemon_, service_;
  bool ready_ = false;
};

inline bool haveNotificationParts() {
  return std::system("command -v dbus-daemon > /dev/null && /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") == 0;
}

}  // namespace brintle::testing
