// What of a hub repository makes the installed model, the directories of the
// models folder as the fetch opens them, and how a complete download
// replaces the installed one. Internal to the fetch.
//
// Everything below the models folder is reached through directory
// descriptors, one component at a time, never through a symbolic link
// (openat/mkdirat/unlinkat/renameat2 with O_NOFOLLOW): a link planted in the
// staging directory or the owner's directory cannot send a write, a removal
// or the installed model elsewhere. A link where the fetch would open or
// write is refused with a message naming it; a removal unlinks a link itself
// and never what it points to.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brintle::dictate {

// Whether the listed file belongs to the model: the top-level weight, JSON
// and text files.
bool wanted(const std::string& name);

// An open directory of the models folder and the path it was opened as (for
// messages and for the load check). Move-only; closed on destruction.
class ModelDir {
 public:
  enum class Kind { Missing, File, Directory, Symlink, Other };

  ModelDir() = default;
  ModelDir(ModelDir&& other) noexcept;
  ModelDir& operator=(ModelDir&& other) noexcept;
  ModelDir(const ModelDir&) = delete;
  ModelDir& operator=(const ModelDir&) = delete;
  ~ModelDir();

  // The models folder itself (created when missing); the path above it is
  // the user's and may hold links.
  static ModelDir openRoot(const std::filesystem::path& root);

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // What `name` is here, without following a link.
  Kind kind(const std::string& name) const;
  // The subdirectory `name`, made first when `create` and it is missing.
  // Throws FetchError for a link or anything but a directory.
  ModelDir sub(const std::string& name, bool create) const;
  // openat(name, flags | O_NOFOLLOW | O_CLOEXEC); -1 with errno when `name`
  // is missing and O_CREAT is not given. Throws FetchError for a link or
  // anything but a regular file.
  int openFile(const std::string& name, int flags) const;
  // The names in the directory (without "." and "..").
  std::vector<std::string> names() const;
  // Removes `name` and, for a directory, everything in it; links are
  // unlinked, never followed. Nothing happens when it is missing.
  void removeTree(const std::string& name) const;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// The error for a symbolic link met at `path`.
[[noreturn]] void refuseLink(const std::filesystem::path& path);

// Replaces owner/`name` (when it exists) by staging/"model" in one step where
// the file system allows it; the old model ends up in `staging` and goes with
// it. Throws FetchError when the model cannot be moved into place.
void swapInto(const ModelDir& staging, const ModelDir& owner, const std::string& name);

}  // namespace brintle::dictate
