// The JSON-line output channel. Every event is one compact JSON object on one
// line of standard output, serialised, written and flushed while `outputLock`
// is held, so lines written from different threads never interleave.
// Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace brintle::runtime {

using Json = nlohmann::json;

// The process-wide output mutex. Created on first use; programs call it as
// their very first action so it exists before anything can write.
std::mutex& outputLock();

// Writes `object` as one compact line and flushes. A value that cannot be
// serialised (for example text that is not valid UTF-8) writes nothing.
void emitJson(const Json& object);

// Serialises without writing; empty when serialisation fails.
std::string serializeJsonLine(const Json& object);

// Where emitJson writes. Tests redirect it; the default writes to stdout.
// The sink is called with the line including its line feed, under outputLock.
using OutputSink = std::function<void(const std::string& line)>;
void setOutputSink(OutputSink sink);  // nullptr restores stdout

// Ends the process at once with `status` after the last whole line is out:
// flushes standard output under the output lock, so no line is cut. A writer
// blocked on a full pipe (a host that stopped reading) holds the lock for
// ever, so after a short wait the process ends without it; only that blocked
// line is lost. Background readers may still be blocked on standard input.
[[noreturn]] void exitProcessNow(int status);

// For a command that a termination signal ends in order: returns once
// `done()` (polled) is true. When the output is blocked first (a writer keeps
// the output lock for a whole second, as one stuck on a full pipe does), the
// lines still to come can never be written and the process ends at once
// with `status`, without them.
void waitUnlessOutputBlocked(const std::function<bool()>& done, int status);

}  // namespace brintle::runtime
