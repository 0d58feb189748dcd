/*
 * Turns the hub's JSON reply into a list of HubFile entries and decides which file names and
 * addresses are acceptable. parseHubListing runs each name through hubFileNameProblem and throws
 * at the first fault, so a caller gets a complete checked list or none. Sizes and digests are
 * optional here, but one that is present must be well formed and agree with any second copy.
 * urlProblem stands apart from the listing and judges an address by its text alone, without
 * resolving the host.
 */
#include "dictate/model_listing.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "dictate/fetch_support.h"
#include "runtime/json_input.h"
#include "runtime/json_output.h"

namespace brintle::dictate {

namespace fs = std::filesystem;
using runtime::Json;

namespace {

// Upper-case digits fail, so the caller folds the case first and the stored digest has one
// spelling.
bool isHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isHex40(const std::string& s) {
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Expects the host without its port, and an IPv6 address still in its brackets.
bool isLoopbackHost(std::string host) {
  for (char& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal, four parts.
  int parts = 0;
  size_t at = 0;
  while (at <= host.size()) {
    const size_t dot = std::min(host.find('.', at), host.size());
    const std::string p = host.substr(at, dot - at);
    // The order matters: std::stoi runs only on one to three digits, so it can neither throw nor
    // overflow.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 255) {
      return false;
    }
    if (parts == 0 && p != "127") return false;
    ++parts;
    at = dot + 1;
    if (dot == host.size()) break;
  }
  // Short forms such as "127.1" (two parts) are refused, and so is a fifth part.
  return parts == 4;
}

}  // namespace

std::optional<std::string> hubFileNameProblem(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name.size() > 1024) return "a name longer than 1024 bytes";
  // Read as unsigned, bytes of UTF-8 names from 0x80 up are not mistaken for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "a control character";
  }
  if (name.find('\\') != std::string::npos) return "a backslash";
  // Refuses two dots anywhere, so "a..b" fails as well as "../b".
  if (name.find("..") != std::string::npos) return "\"..\" in it";
  if (name.front() == '/') return "an absolute path";
  size_t at = 0;
  for (;;) {
    // Takes one component per turn. "a/b" gives "a", then "b", whose end is the end of the name.
    // "a/" leaves an empty part after the slash and is refused.
    const size_t slash = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, slash - at);
    if (part.empty()) return "an empty path component";
    if (part == ".") return "a \".\" component";
    if (part.size() > 255) return "a component longer than 255 bytes";
    if (slash == name.size()) break;
    at = slash + 1;
  }
  // Belt and braces: the name must stay inside a directory it is joined to.
  const fs::path base("/m");
  // Purely textual, with no file system access: "x/y" becomes "/m/x/y" and then "x/y" relative to
  // the base.
  const fs::path joined = (base / name).lexically_normal();
  const fs::path rel = joined.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return "a path outside the model's directory";
  return std::nullopt;
}

std::optional<std::string> urlProblem(const std::string& url, bool plainLoopback) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return "not an http:// or https:// address";
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return "not an http:// or https:// address";
  const size_t hostStart = sep + 3;
  // The host part ends at the first '/', '?' or '#', so an '@' later in the path is not taken for
  // user information.
  const size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  const std::string authority = url.substr(hostStart, hostEnd - hostStart);
  // Covers the whole address, not just the host, so a line break in the path or query is refused
  // too.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return "a control character or blank in the address";
  }
  if (authority.find('@') != std::string::npos) return "user information in the address";
  std::string host = authority;
  // An IPv6 address has colons of its own, so its port is looked for after the ']'. "[::1]:8080"
  // splits into "[::1]" and ":8080"; the brackets stay because isLoopbackHost compares with them.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return "a malformed host";
    const std::string port = host.substr(close + 1);
    if (!port.empty() && (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return "a malformed port";
    }
    host = host.substr(0, close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
    if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return "a malformed port";
    host.resize(colon);
  }
  if (host.empty()) return "no host";
  if (scheme == "https") return std::nullopt;
  if (scheme == "http") {
    // The flag alone is not enough: the host must be loopback as well, so a local hub cannot lead
    // to plain HTTP elsewhere.
    if (plainLoopback && isLoopbackHost(host)) return std::nullopt;
    return plainLoopback ? "plain HTTP is allowed only to the loopback address"
                         : "plain HTTP is allowed only for a hub on the loopback address";
  }
  return "not an http:// or https:// address";
}

std::vector<HubFile> parseHubListing(const std::string& text, std::string* revision) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error&) {
    throw std::runtime_error("not valid JSON");
  }
  if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  if (revision) {
    // Cleared first, so a missing or malformed "sha" leaves an empty string rather than an old
    // value. It does not fail the listing.
    revision->clear();
    if (auto it = doc.find("sha"); it != doc.end() && it->is_string()) {
      const std::string s = it->get<std::string>();
      if (s.size() <= 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos) *revision = s;
    }
  }
  const auto siblings = doc.find("siblings");
  if (siblings == doc.end() || !siblings->is_array()) throw std::runtime_error("no \"siblings\" list");
  std::vector<HubFile> files;
  std::set<std::string> seen;
  // A null size counts as not given. Negative numbers, fractions and strings throw, so none is
  // converted into a wrong byte count.
  auto sizeOf = [](const Json& v, const std::string& name) -> std::optional<uint64_t> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_number_unsigned()) throw std::runtime_error("the size of " + jsonText(name) + " is not a whole number");
    return v.get<uint64_t>();
  };
  for (const Json& s : *siblings) {
    if (!s.is_object()) throw std::runtime_error("a sibling that is not an object");
    const auto rf = s.find("rfilename");
    if (rf == s.end() || !rf->is_string()) throw std::runtime_error("a sibling without \"rfilename\"");
    HubFile f;
    f.name = rf->get<std::string>();
    if (auto problem = hubFileNameProblem(f.name)) {
      throw std::runtime_error("the file name " + jsonText(f.name) + " has " + *problem);
    }
    // Two entries with one name would claim the same file, possibly with different digests.
    if (!seen.insert(f.name).second) throw std::runtime_error("the file " + jsonText(f.name) + " is listed twice");
    if (auto it = s.find("size"); it != s.end()) f.size = sizeOf(*it, f.name);
    if (auto lfs = s.find("lfs"); lfs != s.end() && lfs->is_object()) {
      if (auto it = lfs->find("size"); it != lfs->end()) {
        const auto lfsSize = sizeOf(*it, f.name);
        // When both places give a size they must agree; a null in "lfs" keeps the outer one.
        if (f.size && lfsSize && *f.size != *lfsSize) throw std::runtime_error("two sizes for " + jsonText(f.name));
        if (lfsSize) f.size = lfsSize;
      }
      if (auto it = lfs->find("sha256"); it != lfs->end() && !it->is_null()) {
        // A value that is not a string becomes empty and so fails the length check below.
        std::string h = it->is_string() ? it->get<std::string>() : "";
        for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (!isHex64(h)) throw std::runtime_error("the SHA-256 of " + jsonText(f.name) + " is not 64 hex digits");
        f.sha256 = h;
      }
    }
    // The hub's id of a plain file's git blob ("blobId"; "oid" in its tree
    // listings). A file in LFS is checked by its SHA-256 instead: its blob is
    // only the pointer.
    if (s.find("lfs") == s.end() || s.find("lfs")->is_null()) {
      for (const char* key : {"blobId", "oid"}) {
        auto it = s.find(key);
        if (it == s.end() || it->is_null()) continue;
        std::string h = it->is_string() ? it->get<std::string>() : "";
        for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (!isHex40(h)) throw std::runtime_error("the blob id of " + jsonText(f.name) + " is not 40 hex digits");
        // Either key will do, and both may be present if they match after case folding.
        if (f.blobId && *f.blobId != h) throw std::runtime_error("two blob ids for " + jsonText(f.name));
        f.blobId = h;
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace brintle::dictate
