// The control socket of a running brintle-dictate, for key bindings made in
// the compositor (Wayland gives programs no global key events):
// `brintle-dictate toggle|start|stop` sends its word and ends.
//
// The socket lives in the user's runtime directory ($XDG_RUNTIME_DIR, which
// only the user can enter), is created with mode 0600, and every connection's
// peer is checked with SO_PEERCRED: requests from another user are refused.
// One request per connection: one line of at most kMaxRequestBytes, read
// without blocking the host for longer than kRequestTimeout; the answer is
// one line, "ok" or "error <reason>".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brintle::dictate {

constexpr size_t kMaxRequestBytes = 32;
constexpr std::chrono::milliseconds kRequestTimeout{500};

// The socket's path for this user, or nothing without $XDG_RUNTIME_DIR.
std::optional<std::string> controlSocketPath();

// Whether `word` is a request the host understands.
bool isControlRequest(const std::string& word);

class ControlServer {
 public:
  // Nothing (and `error` set) when the socket cannot be made, or another
  // host answers on it.
  static std::unique_ptr<ControlServer> open(const std::string& path, std::string& error);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Readable when a connection waits.
  int fd() const { return fd_; }
  // Takes one waiting connection: its request word when the peer is this
  // user and sent a known word, else nothing (the peer is told why). The
  // connection stays open for answer().
  std::optional<std::string> accept();
  // Answers the connection taken last and closes it.
  void answer(const std::string& line);

 private:
  ControlServer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  int peer_ = -1;
  std::string path_;
};

// `brintle-dictate toggle|start|stop`: sends the word to the running host and
// prints its answer; 0 for "ok", 1 otherwise (no host running, refused).
int sendControlRequest(const std::string& word);

}  // namespace brintle::dictate
