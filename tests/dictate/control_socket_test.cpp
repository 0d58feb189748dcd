#include "dictate/control_socket.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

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
  std::string error;
  const auto path = controlSocketPath(error);
  ASSERT_TRUE(path) << error;
  EXPECT_EQ(*path, dir.path + "/brintle-dictate.sock");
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
  std::string error;
  const std::string path = *controlSocketPath(error);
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
  std::string error;
  const std::string path = *controlSocketPath(error);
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


// The socket in the private folder /tmp/brintle-dictate-<uid>, where a
// runtime folder that others could write to is not used.
std::string privateFallbackSocket() { return "/tmp/brintle-dictate-" + std::to_string(getuid()) + "/brintle-dictate.sock"; }

// A socket that listens at `path` and never accepts: a connection made to
// it shows as a pending one.
struct Impostor {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit Impostor(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0;
  }
  ~Impostor() { close(fd); }
  bool contacted() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  bool ok = false;
};

// Another user who can write to the runtime folder places a socket of their
// own there before the host starts: the host and `brintle-dictate toggle`
// both use the private folder instead, find each other there, and the
// impostor hears nothing.
TEST(ControlSocket, RuntimeFolderOthersCanWriteToIsNotUsed) {
  struct Case {
    const char* name;
    mode_t mode;
    bool relative;
    bool ofAnotherUser;
  };
  const Case cases[] = {
      {"world-writable", 0777, false, false},
      {"world-writable with the sticky bit", 01777, false, false},
      {"group-writable", 0770, false, false},
      {"relative", 0700, true, false},
      {"another user's", 0700, false, true},
  };
  struct BackToCwd {
    std::filesystem::path cwd = std::filesystem::current_path();
    ~BackToCwd() { std::filesystem::current_path(cwd); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ofAnotherUser && geteuid() != 0) continue;  // only root can make one
    BackToCwd backToCwd;
    RuntimeDir base;
    const std::string run = base.path + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(chmod(run.c_str(), c.mode), 0);
    if (c.ofAnotherUser) {
      ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0);
    }
    if (c.relative) {
      ASSERT_EQ(chdir(base.path.c_str()), 0);
      setenv("XDG_RUNTIME_DIR", "run", 1);
    } else {
      setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    }
    Impostor impostor(run + "/brintle-dictate.sock");
    ASSERT_TRUE(impostor.ok);

    std::string error;
    const auto path = controlSocketPath(error);
    ASSERT_TRUE(path) << error;
    EXPECT_EQ(*path, privateFallbackSocket());
    auto server = ControlServer::open(*path, error);
    ASSERT_TRUE(server) << error;
    int status = -1;
    std::thread client([&] { status = sendControlRequest("toggle"); });
    pollfd p{server->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 60'000), 1);
    EXPECT_EQ(server->accept(), "toggle");
    server->answer("ok");
    client.join();
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(impostor.contacted());
  }
}

// A server of another user on the very path (however it got there) is not
// believed: the client checks who listens before it sends its word.
TEST(ControlSocket, ClientRefusesAServerOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  RuntimeDir dir;
  std::string error;
  const std::string path = *controlSocketPath(error);
  int ready[2], report[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // Bound as root in our folder, listening (which fixes the credentials a
    // client sees) as nobody; answers "ok" to whatever comes.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    if (setgid(65534) != 0 || setuid(65534) != 0 || listen(fd, 8) != 0) _exit(2);
    (void)!write(ready[1], "r", 1);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60'000) != 1) _exit(3);
    const int peer = accept(fd, nullptr, nullptr);
    std::string heard;
    char ch;
    while (read(peer, &ch, 1) == 1 && ch != '\n') heard += ch;
    (void)!send(peer, "ok\n", 3, MSG_NOSIGNAL);
    (void)!write(report[1], heard.data(), heard.size());
    _exit(0);
  }
  close(ready[1]);
  close(report[1]);
  char r;
  ASSERT_EQ(read(ready[0], &r, 1), 1) << "the other user's server did not start";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const int status = sendControlRequest("toggle");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("another user"), std::string::npos) << err;
  std::string heard;
  while (read(report[0], &r, 1) == 1) heard += r;
  EXPECT_EQ(heard, "") << "the word was sent to another user's server";
  close(ready[0]);
  close(report[0]);
  int childStatus = 0;
  ASSERT_EQ(waitpid(pid, &childStatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
}

}  // namespace
}  // namespace brintle::dictate
