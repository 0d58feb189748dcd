#include "dictate/control_socket.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <poll.h>

namespace brintle::dictate {
namespace {

struct RuntimeDir {
  std::string path;
  RuntimeDir() {
    char t[] = "/tmp/brintle-ctl-XXXXXX";
    path = mkdtemp(t);
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDir() { std::filesystem::remove_all(path); }
};

// Connects, sends raw bytes, returns the answer line.
std::string requestOver(const std::string& path, const std::string& bytes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "connect failed";
  }
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') out += c;
  close(fd);
  return out;
}

TEST(ControlSocket, SocketIsPrivateAndOnlyKnownShortRequestsAreTaken) {
  RuntimeDir dir;
  const auto path = controlSocketPath();
  ASSERT_TRUE(path);
  std::string error;
  auto server = ControlServer::open(*path, error);
  ASSERT_TRUE(server) << error;
  struct stat st;
  ASSERT_EQ(lstat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    std::string sent;
    std::optional<std::string> taken;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"toggle\n", "toggle", true},
      {"start\n", "start", true},
      {"stop\n", "stop", true},
      {"reboot\n", std::nullopt, false},
      {"toggle", std::nullopt, false},  // no line end: given up after the timeout
      {std::string(4096, 't') + "\n", std::nullopt, false},
      {"toggle extra\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 20));
    std::string answer;
    std::thread client([&] {
      if (c.sent == "toggle") {
        // Keeps the connection open without a line end.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path->c_str());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        (void)!write(fd, "toggle", 6);
        char ch;
        while (read(fd, &ch, 1) == 1 && ch != '\n') answer += ch;
        close(fd);
      } else {
        answer = requestOver(*path, c.sent);
      }
    });
    pollfd p{server->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60'000), 1);
    const auto taken = server->accept();
    EXPECT_EQ(taken, c.taken);
    if (taken) server->answer("ok");
    client.join();
    EXPECT_EQ(answer.rfind("ok", 0) == 0, c.ok) << answer;
  }
}

TEST(ControlSocket, SecondHostIsRefusedAndStaleSocketReplaced) {
  RuntimeDir dir;
  const std::string path = *controlSocketPath();
  std::string error;
  {
    auto first = ControlServer::open(path, error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(ControlServer::open(path, error));
    EXPECT_NE(error.find("another"), std::string::npos) << error;
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed when the host ends
  // A socket file left by a host that crashed is replaced.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  EXPECT_TRUE(ControlServer::open(path, error)) << error;
  // A file that is not a socket is left alone.
  std::filesystem::remove(path);
  { std::ofstream(path) << "x"; }
  EXPECT_FALSE(ControlServer::open(path, error));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(ControlSocket, AnotherUserIsRefusedEvenWithAccessToTheSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  RuntimeDir dir;
  const std::string path = *controlSocketPath();
  std::string error;
  auto server = ControlServer::open(path, error);
  ASSERT_TRUE(server) << error;
  chmod(dir.path.c_str(), 0755);
  chmod(path.c_str(), 0666);  // only SO_PEERCRED stands in the way now
  const passwd* nobody = getpwnam("nobody");
  ASSERT_TRUE(nobody);
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(2);
    const std::string answer = requestOver(path, "toggle\n");
    (void)!write(pipeFd[1], answer.data(), answer.size());
    _exit(0);
  }
  close(pipeFd[1]);
  pollfd p{server->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60'000), 1);
  EXPECT_FALSE(server->accept());
  std::string answer;
  char c;
  while (read(pipeFd[0], &c, 1) == 1) answer += c;
  close(pipeFd[0]);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_EQ(answer, "error not the same user");
}

}  // namespace
}  // namespace brintle::dictate
