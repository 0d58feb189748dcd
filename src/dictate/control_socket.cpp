/*
 * Passes one-word requests from a short-lived client process to the running host over a Unix
 * stream socket. On the host side, open() makes the listening socket, accept() takes a connection
 * and hands its checked word to the caller, and the caller finishes with answer(). On the client
 * side, sendControlRequest derives the same path, connects, checks who listens, writes the word
 * and waits for one reply line. The connection lives in peer_ between accept() and answer(), so
 * the host holds one at a time.
 */
#include "dictate/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "dictate/runtime_folder.h"

namespace brintle::dictate {

namespace {

// The path must fit sun_path together with its terminating NUL: with Linux's 108-byte field, 107
// characters pass and 108 are refused rather than cut to a different path.
bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The caller owns the returned descriptor. open() also uses this as a probe: a socket file that
// nobody listens on refuses the connection and gives -1.
int connectTo(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one line of at most `limit` bytes before `timeout`; nothing when the
// line is longer, incomplete or late.
std::optional<std::string> readLine(int fd, size_t limit, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a peer that sends a byte now and then cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[64];
    // MSG_DONTWAIT matters because the connected descriptors are blocking ones: if poll reported
    // data that is not there, recv gives EAGAIN and the loop returns to the timed poll.
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    for (ssize_t i = 0; i < n; ++i) {
      // The newline is tested before the limit, so with a limit of 32 a line of exactly 32 bytes
      // is accepted and a 33rd byte refuses it. Bytes after the newline in the same chunk are
      // dropped.
      if (buf[i] == '\n') return line;
      if (line.size() >= limit) return std::nullopt;
      line.push_back(buf[i]);
    }
  }
}

// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end the
// process. Errors are not reported; the client notices them as a missing reply.
void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t w = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += size_t(w);
  }
}

}  // namespace

std::optional<std::string> controlSocketPath(std::string& why) {
  const std::optional<std::string> dir = userRuntimeDir(why);
  if (!dir) return std::nullopt;
  return *dir + "/brintle-dictate.sock";
}

bool isControlRequest(const std::string& word) { return word == "toggle" || word == "start" || word == "stop"; }

std::unique_ptr<ControlServer> ControlServer::open(const std::string& path, std::string& error) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) {
    error = "control socket path too long: " + path;
    return nullptr;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path counts as "not a socket" and is
  // left alone.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return nullptr;
    }
    if (const int other = connectTo(path); other >= 0) {
      close(other);
      error = "another brintle-dictate answers on " + path;
      return nullptr;
    }
    unlink(path.c_str());  // left behind by a host that ended
  }
  // Non-blocking, so that accept() returns at once when a waiting connection has gone away since
  // the descriptor was polled.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return nullptr;
  }
  // Created 0600 from the start: no moment in which another user may connect.
  const mode_t old = umask(0177);
  // The umask belongs to the whole process, so it is narrowed for the bind alone and put back
  // before any error is handled.
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<ControlServer>(new ControlServer(fd, path));
}

ControlServer::~ControlServer() {
  if (peer_ >= 0) close(peer_);
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
}

// A connection the caller never answered is closed first. The new one is a blocking descriptor,
// but readLine bounds the wait. On refusal answer() has already closed it, so the caller owes an
// answer only when a word is returned.
std::optional<std::string> ControlServer::accept() {
  if (peer_ >= 0) close(peer_);
  peer_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer_ < 0) return std::nullopt;
  // The request is read before any answer: closing a connection with unread
  // bytes resets it, and the peer would lose the answer.
  const std::optional<std::string> line = readLine(peer_, kMaxRequestBytes, kRequestTimeout);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(peer_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    answer("error not the same user");
    return std::nullopt;
  }
  // A late, overlong or unfinished line arrives here as nothing and gets the same answer as an
  // unknown word.
  if (!line || !isControlRequest(*line)) {
    answer("error unknown request (toggle, start or stop)");
    return std::nullopt;
  }
  return line;
}

// Resetting peer_ makes a second call do nothing and keeps accept() and the destructor from
// closing a descriptor number that may since have been reused.
void ControlServer::answer(const std::string& line) {
  if (peer_ < 0) return;
  writeAll(peer_, line + "\n");
  close(peer_);
  peer_ = -1;
}

int sendControlRequest(const std::string& word) {
  std::string why;
  const std::optional<std::string> path = controlSocketPath(why);
  if (!path) {
    std::cerr << "[brintle-dictate] no private runtime folder: " << why << std::endl;
    return 1;
  }
  const int fd = connectTo(*path);
  if (fd < 0) {
    std::cerr << "[brintle-dictate] brintle-dictate is not running (" << *path << ")" << std::endl;
    return 1;
  }
  // Only a host of this user is told anything or believed.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
    close(fd);
    std::cerr << "[brintle-dictate] refused: another user (uid " << cred.uid << ") listens on " << *path
              << "; request not sent" << std::endl;
    return 1;
  }
  writeAll(fd, word + "\n");
  const std::optional<std::string> reply = readLine(fd, 256, std::chrono::seconds(5));
  close(fd);
  if (!reply) {
    std::cerr << "[brintle-dictate] no answer from brintle-dictate" << std::endl;
    return 1;
  }
  std::cout << *reply << std::endl;
  // Any reply is printed, but only the exact text "ok" gives exit status 0.
  return *reply == "ok" ? 0 : 1;
}

}  // namespace brintle::dictate
