// The model hub's listing of a repository, and which addresses the fetch may
// follow. The hub is not trusted: every listed name is checked (no "..", no
// leading '/', no backslash, no control character, nothing that leaves the
// model's directory), and one bad name refuses the whole listing; addresses
// are HTTPS, or plain HTTP to a loopback address when the hub itself is one.
// Thread-safe (no state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brintle::dictate {

// One listed file of the hub.
struct HubFile {
  std::string name;
  std::optional<uint64_t> size;
  std::optional<std::string> sha256;  // 64 lower-case hex digits, for files in LFS
  std::optional<std::string> blobId;  // the git blob id of the others, 40 lower-case hex digits
};

// Why the hub's file name is refused, or nothing when it is safe.
std::optional<std::string> hubFileNameProblem(const std::string& name);

// Whether `url` may be fetched: https://, or http:// to a loopback host
// (127.0.0.0/8, ::1, localhost) when `plainLoopback`; never with user
// information. The reason when not.
std::optional<std::string> urlProblem(const std::string& url, bool plainLoopback);

// Parses the hub's model listing; throws std::runtime_error with a message
// for a malformed listing or an unsafe name.
std::vector<HubFile> parseHubListing(const std::string& json, std::string* revision = nullptr);

}  // namespace brintle::dictate
