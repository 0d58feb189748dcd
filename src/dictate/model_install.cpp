/*
 * Chooses which listed files make up a model and does the directory work of installing it. A
 * ModelDir starts at openRoot and goes down one name at a time through sub, so each name passed to
 * its methods must be a single component: O_NOFOLLOW guards only the last one. System calls use
 * the descriptor, while the path kept beside it is not reopened here. Failures are thrown as
 * FetchError, except that openFile returns -1 for a file that is simply absent. At the end,
 * swapInto expects the complete model in the staging directory under the name "model".
 */
#include "dictate/model_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dictate/dictate_config.h"
#include "dictate/fetch_support.h"

namespace brintle::dictate {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return printable(p.string()); }

// Takes the error number as a parameter because callers that probe or clean up first must save
// errno before those calls overwrite it.
[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
  throw FetchError{what + " " + shown(p) + ": " + std::strerror(err)};
}

}  // namespace

bool wanted(const std::string& name) {
  if (name.find('/') != std::string::npos) return false;
  for (const char* ext : {".safetensors", ".json", ".txt"}) {
    const size_t n = std::strlen(ext);
    // The size must exceed the extension's, so a file named just ".json" (5 bytes, n = 5) is left
    // out. The comparison is case-sensitive.
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

void refuseLink(const fs::path& path) {
  throw FetchError{"refused " + shown(path) +
                   ": it is a symbolic link, and the models folder is written only through real directories "
                   "(remove the link and run the command again)"};
}

// The source gives up its descriptor, so that just one destructor closes it.
ModelDir::ModelDir(ModelDir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

ModelDir& ModelDir::operator=(ModelDir&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

ModelDir::~ModelDir() {
  if (fd_ >= 0) close(fd_);
}

ModelDir ModelDir::openRoot(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw FetchError{"cannot create " + shown(root) + ": " + ec.message()};
  ModelDir d;
  // Unlike sub, this open has no O_NOFOLLOW: the root itself may be a link.
  d.fd_ = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd_ < 0) fail("cannot open", root, errno);
  d.path_ = root;
  return d;
}

ModelDir::Kind ModelDir::kind(const std::string& name) const {
  struct stat st{};
  // Looks at the link itself; followed, a dangling link would pass for a missing name.
  if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    fail("cannot look at", path_ / name, errno);
  }
  if (S_ISLNK(st.st_mode)) return Kind::Symlink;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;
}

ModelDir ModelDir::sub(const std::string& name, bool create) const {
  // EEXIST is no failure, whatever holds the name: the openat below accepts nothing but a real
  // directory.
  if (create && mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create", path_ / name, errno);
  ModelDir d;
  d.fd_ = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d.fd_ < 0) {
    // The refusal has already come from openat itself, so there is no gap between check and use.
    // kind only picks the message, and its own system call may change errno.
    const int err = errno;
    const Kind k = kind(name);
    if (k == Kind::Symlink) refuseLink(path_ / name);
    if (k != Kind::Directory && k != Kind::Missing) throw FetchError{shown(path_ / name) + " is not a directory"};
    fail("cannot open", path_ / name, err);
  }
  d.path_ = path_ / name;
  return d;
}

int ModelDir::openFile(const std::string& name, int flags) const {
  const int fd = openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int err = errno;
    const Kind k = kind(name);
    if (k == Kind::Symlink) refuseLink(path_ / name);
    // A caller can tell an absent file by ENOENT, set again here because kind may have changed
    // errno. With O_CREAT a missing name means that creation failed, which is thrown below.
    if (k == Kind::Missing && !(flags & O_CREAT)) {
      errno = ENOENT;
      return -1;
    }
    if (k != Kind::File && k != Kind::Missing) throw FetchError{shown(path_ / name) + " is not a regular file"};
    fail("cannot open", path_ / name, err);
  }
  struct stat st{};
  // A read-only open also succeeds on a directory or a FIFO, so the type is checked on the
  // descriptor, which cannot change as the name could.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    throw FetchError{shown(path_ / name) + " is not a regular file"};
  }
  // Blocking from here on (O_NONBLOCK kept a FIFO from holding up the open).
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::vector<std::string> ModelDir::names() const {
  std::vector<std::string> out;
  // Opening "." gives a separate read position, which a dup would share. fdopendir takes this
  // descriptor over and closedir closes it, while fd_ stays open.
  const int copy = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) fail("cannot read", path_, errno);
  DIR* d = fdopendir(copy);
  if (!d) {
    const int err = errno;
    close(copy);
    fail("cannot read", path_, err);
  }
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

void ModelDir::removeTree(const std::string& name) const {
  const Kind k = kind(name);
  if (k == Kind::Missing) return;
  if (k == Kind::Directory) {
    const ModelDir d = sub(name, false);
    // names has read the whole list before the first removal, so deleting does not disturb the
    // reading.
    for (const std::string& n : d.names()) d.removeTree(n);
  }
  if (unlinkat(fd_, name.c_str(), k == Kind::Directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    fail("cannot remove", path_ / name, errno);
  }
}

void swapInto(const ModelDir& staging, const ModelDir& owner, const std::string& name) {
  const ModelDir::Kind k = owner.kind(name);
  if (k == ModelDir::Kind::Symlink) refuseLink(owner / name);
  if (k == ModelDir::Kind::Missing) {
    // NOREPLACE keeps a model that appeared since the check from being overwritten. EINVAL means
    // the file system lacks the flag, and a plain rename is tried.
    if (renameat2(staging.fd(), "model", owner.fd(), name.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno != EINVAL || renameat(staging.fd(), "model", owner.fd(), name.c_str()) != 0)) {
      fail("cannot move the model into", owner / name, errno);
    }
    return;
  }
  if (k != ModelDir::Kind::Directory) throw FetchError{shown(owner / name) + " is not a directory"};
  // After the exchange the old model is staging/"model".
  if (renameat2(staging.fd(), "model", owner.fd(), name.c_str(), RENAME_EXCHANGE) == 0) return;
  // No atomic exchange here: move the old one aside into the staging
  // directory first.
  staging.removeTree("old");
  if (renameat(owner.fd(), name.c_str(), staging.fd(), "old") != 0) fail("cannot move the installed model aside from", owner / name, errno);
  if (renameat(staging.fd(), "model", owner.fd(), name.c_str()) != 0) {
    const int err = errno;
    // Puts the installed model back; the error reported is the one saved before this call.
    renameat(staging.fd(), "old", owner.fd(), name.c_str());
    fail("cannot move the model into", owner / name, err);
  }
}

}  // namespace brintle::dictate
