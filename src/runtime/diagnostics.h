// Human-readable diagnostic lines on standard error. The host does not parse
// them. Each line of the running program starts with its prefix,
// "[<program name>] ", so code shared by both programs names the right one.
// Thread-safe (one write per line).
#pragma once

#include <string>
#include <string_view>

namespace brintle::runtime {

// Sets the program name of the prefix; programs call it first thing. Until
// then the name is the one the process was started under.
void setDiagnosticProgram(std::string_view programName);

// "[<program name>] ".
std::string diagnosticPrefix();

// Writes the program's prefix + text + line feed to standard error.
void writeDiagnosticLine(std::string_view text);

// Writes prefix + text + line feed to standard error in one call.
void writeStderrLine(std::string_view prefix, std::string_view text);

}  // namespace brintle::runtime
