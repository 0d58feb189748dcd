// The children of brintle-dictate as real processes (the speech helper in
// its roles and the model back end), and where their programs are found.
// ProcessChildren is the ChildControl the DictationController drives; the
// run loop (dictate_loop.h) polls its descriptors, feeds waiting input and
// reaps the exits.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "dictate/dictation_controller.h"
#include "runtime/child_process.h"

namespace brintle::dictate {

// The program `given` (when not empty and executable), else `name` beside
// brintle-dictate, else `name` on PATH; nothing when none is found.
std::optional<std::string> findProgram(const std::string& given, const std::string& name);

// The children as processes, one per role. Each runs in a process group of
// its own, and `kill` ends the whole group: a child started through a
// wrapper script whose own child holds the output open still ends. A
// child's exit is seen through a pidfd, so it is reaped even while a
// leftover grandchild holds its output open. Input beyond what a pipe
// queue holds (a long text for paste) waits here and is fed as the child
// reads.
// The programs' files (the children's and `selfProgram`, the host's own)
// are noted at the start; `checkPrograms` compares them with what the paths
// hold now (device, inode, modification time).
class ProcessChildren : public ChildControl {
 public:
  ProcessChildren(std::string speechProgram, std::string mlxProgram, std::string selfProgram = {});
  ~ProcessChildren() override;
  Programs checkPrograms() override;

  bool start(ChildRole role, const std::vector<std::string>& args, std::string& error) override;
  void send(ChildRole role, const std::string& bytes) override;
  void closeInput(ChildRole role) override;
  void kill(ChildRole role) override;

  // Moves waiting input into the child's pipe queue as it empties.
  void feed(ChildRole role);

  runtime::ChildProcess* at(ChildRole role) { return entries_[size_t(role)].child.get(); }
  int pidfd(ChildRole role) const { return entries_[size_t(role)].pidfd; }
  bool wantsToWrite(ChildRole role) const;
  // The child's exit once it has ended, with what it wrote up to then; its
  // process group's leftovers are killed.
  std::optional<runtime::ExitStatus> reap(ChildRole role, std::vector<std::string>& lastLines);
  bool anyRunning() const;

 private:
  struct Entry {
    std::unique_ptr<runtime::ChildProcess> child;
    int pidfd = -1;
    std::string backlog;
    bool closeWhenFed = false;
  };
  void release(ChildRole role);

  std::string speech_, mlx_;
  struct ProgramFile {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
  };
  std::vector<ProgramFile> programs_;
  std::array<Entry, kChildRoleCount> entries_;
};

}  // namespace brintle::dictate
