// brintle-dictate as a program: configuration, the children as real
// processes, one poll loop that feeds their output, their exits, the clock
// and the termination signals to the DictationController, and the exit
// status (0 after an orderly shutdown, 1 when it cannot start, 2 for an
// invalid configuration).
//
// Start here. The program's parts, each in a file of its own:
//   dictate_config.h        the command line, environment and config file
//   dictation_controller.h  what the host does, as a state machine
//   dictate_children.h      the children as processes; finding their programs
//   dictate_loop.h          the poll loop between the children and the controller
//   control_socket.h        `brintle-dictate toggle|start|stop` and its socket
//   instance_lock.h         one host per user and display
//   runtime_folder.h        the user's private runtime folder (lock, socket)
//   display_socket.h        the display server's socket: is the session alive
//   model_watch.h           retrying a model that failed once it changes
//   first_start_hint.h      where the first-start hint is remembered
// `brintle-dictate fetch-model` is apart: fetch_command.h.
#pragma once

#include <string>
#include <vector>

// The parts' functions that callers used through this header.
#include "dictate/dictate_children.h"
#include "dictate/display_socket.h"
#include "dictate/runtime_folder.h"

namespace brintle::dictate {

// Runs brintle-dictate with the arguments after the program name; returns
// the exit status.
int runDictateProgram(const std::vector<std::string>& args);

}  // namespace brintle::dictate
