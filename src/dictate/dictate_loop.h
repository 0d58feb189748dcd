// The host's one poll loop: it feeds the children's output and exits, the
// control socket's requests, the model watch, the clock and the termination
// signals (one byte each on the wake pipe) to the DictationController, and
// the waiting input to the children, until the controller has finished.
#pragma once

#include "dictate/control_socket.h"
#include "dictate/dictate_children.h"
#include "dictate/dictation_controller.h"
#include "dictate/model_watch.h"

namespace brintle::dictate {

// Runs the controller to its end; 0 then, 1 when polling fails. `wakeFd` is
// the reading end of the pipe the signal handler writes to; `control` may be
// null (no control socket).
int runLoop(int wakeFd, DictationController& controller, ProcessChildren& children, ModelWatch& watch,
            ControlServer* control, const DictationController::Log& logLine);

}  // namespace brintle::dictate
