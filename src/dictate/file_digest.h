// Digests of downloaded files, computed by OpenSSL's libcrypto: SHA-256 for
// the large files a model hub announces a digest for, and SHA-1 for git blob
// ids ("blob <size>\0" followed by the content), which a hub gives for its
// small files. Fed incrementally; a digest may be copied to read the value
// so far and go on feeding the original. Not thread-safe: one object per
// stream of data. Throws std::runtime_error only when libcrypto cannot set
// up the hash at all.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brintle::dictate {

class FileDigest {
 public:
  enum class Algorithm { Sha256, Sha1 };

  explicit FileDigest(Algorithm algorithm = Algorithm::Sha256);
  FileDigest(const FileDigest& other);
  FileDigest& operator=(const FileDigest& other);
  ~FileDigest();

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far in lower-case hexadecimal (64
  // digits for SHA-256, 40 for SHA-1); the object must not be fed after.
  std::string finishHex();

 private:
  struct Context;
  Algorithm algorithm_;
  std::unique_ptr<Context> ctx_;
};

// The SHA-256 of `bytes`, 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// The id git gives a file with this content (`git hash-object`): the SHA-1
// of "blob <size>\0" and the content, 40 lower-case hexadecimal digits.
std::string gitBlobId(std::string_view content);

}  // namespace brintle::dictate
