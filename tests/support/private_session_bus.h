// PrivateSessionBus: a private D-Bus session bus (dbus-daemon, started by the
// test) with one Python service on it that prints "ready" once it owns its
// name. The service's standard input stays open for commands (one line
// each) and its end stops the service. Header-only; everything is stopped by
// the destructor.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime/child_process.h"

namespace brintle::testing {

class PrivateSessionBus {
 public:
  // `script` and `args` as for /usr/bin/python3.
  PrivateSessionBus(const std::string& script, const std::vector<std::string>& args) {
    runtime::ChildLaunch bus;
    bus.program = "dbus-daemon";
    bus.args = {"--session", "--nofork", "--print-address=1"};
    bus.errorOutput = runtime::ChildLaunch::ErrorOutput::Discard;
    daemon_ = runtime::ChildProcess::spawn(bus);
    if (daemon_) address_ = firstLine(*daemon_);
    runtime::ChildLaunch service;
    service.program = "/usr/bin/python3";
    service.args = {script};
    service.args.insert(service.args.end(), args.begin(), args.end());
    service.environment = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
    if (!address_.empty()) service_ = runtime::ChildProcess::spawn(service);
    ready_ = service_ && firstLine(*service_) == "ready";
  }
  ~PrivateSessionBus() {
    stopService();
    if (daemon_) daemon_->sendSignal(SIGTERM);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ready() const { return ready_ && !address_.empty(); }
  const std::string& address() const { return address_; }
  // One command line to the service.
  bool command(const std::string& line) { return service_ && service_->writeLine(line); }
  // Ends the service (its name leaves the bus); the bus stays.
  void stopService() {
    if (!service_) return;
    service_->closeInput();
    if (!service_->waitFor(std::chrono::seconds(5))) service_->sendSignal(SIGKILL);
    service_.reset();
  }

  static bool partsInstalled() {
    return std::system("command -v dbus-daemon > /dev/null && /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") == 0;
  }

 private:
  static std::string firstLine(runtime::ChildProcess& c) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !c.outputEnded()) {
      pollfd p{c.outputFd(), POLLIN, 0};
      poll(&p, 1, 100);
      auto lines = c.readLines();
      if (!lines.empty()) return lines[0];
    }
    return "";
  }
  std::string address_;
  std::unique_ptr<runtime::ChildProcess> daemon_, service_;
  bool ready_ = false;
};

}  // namespace brintle::testing
