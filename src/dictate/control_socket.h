// The control socket of a running brintle-dictate, for key bindings made in
// the compositor (Wayland gives programs no global key events):
// `brintle-dictate toggle|start|stop` sends its word and ends.
//
// The socket lives in the user's private runtime folder (runtime_folder.h:
// $XDG_RUNTIME_DIR when no one else can write to it, else a private folder
// in /tmp, so another user cannot place a socket of their own where the
// host's should be), is created with mode 0600, and both ends check the
// other with SO_PEERCRED: the host refuses requests from another user, and
// the client neither sends to nor believes a socket another user listens on.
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

// The socket's path for this user (the host's and the client's alike), or
// nothing (`why` says why) when there is no private runtime folder.
std::optional<std::string> controlSocketPath(std::string& why);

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
// prints its answer; 0 for "ok", 1 otherwise (no host running, refused, or
// the socket is another user's: then nothing is sent).
int sendControlRequest(const std::string& word);

}  // namespace brintle::dictate
