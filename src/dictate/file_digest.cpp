/*
 * Computes SHA-256 and SHA-1 digests over data fed in pieces and gives them as hexadecimal text.
 * Each object owns a libcrypto context that its constructor starts, and a copy duplicates the
 * running state, so finishing the copy leaves the original able to take more. The two free
 * functions at the end pass a whole buffer through one such object.
 */
#include "dictate/file_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace brintle::dictate {

struct FileDigest::Context {
  EVP_MD_CTX* md = nullptr;
  Context() : md(EVP_MD_CTX_new()) {
    if (!md) throw std::runtime_error("libcrypto: cannot allocate a digest context");
  }
  ~Context() { EVP_MD_CTX_free(md); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

namespace {

const EVP_MD* method(FileDigest::Algorithm a) {
  return a == FileDigest::Algorithm::Sha1 ? EVP_sha1() : EVP_sha256();
}

}  // namespace

FileDigest::FileDigest(Algorithm algorithm) : algorithm_(algorithm), ctx_(std::make_unique<Context>()) {
  if (EVP_DigestInit_ex(ctx_->md, method(algorithm), nullptr) != 1)
    throw std::runtime_error("libcrypto: cannot start a digest");
}

FileDigest::FileDigest(const FileDigest& other) : algorithm_(other.algorithm_), ctx_(std::make_unique<Context>()) {
  if (EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md) != 1) throw std::runtime_error("libcrypto: cannot copy a digest");
}

FileDigest& FileDigest::operator=(const FileDigest& other) {
  if (this != &other) {
    // The context is copied first, so a failed copy throws before algorithm_ changes.
    if (EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md) != 1) throw std::runtime_error("libcrypto: cannot copy a digest");
    algorithm_ = other.algorithm_;
  }
  return *this;
}

// Defined here because unique_ptr needs the complete Context to delete it, and the header only
// declares that type.
FileDigest::~FileDigest() = default;

void FileDigest::update(const void* data, size_t size) {
  // An empty string_view may carry a null pointer, which is kept away from libcrypto.
  if (size > 0) EVP_DigestUpdate(ctx_->md, data, size);
}

std::string FileDigest::finishHex() {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_->md, value, &size) != 1) throw std::runtime_error("libcrypto: cannot finish a digest");
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out.push_back(kHex[value[i] >> 4]);
    out.push_back(kHex[value[i] & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  FileDigest d;
  d.update(bytes);
  return d.finishHex();
}

std::string gitBlobId(std::string_view content) {
  FileDigest d(FileDigest::Algorithm::Sha1);
  const std::string header = "blob " + std::to_string(content.size());
  d.update(header.c_str(), header.size() + 1);  // with its terminating zero byte
  d.update(content);
  return d.finishHex();
}

}  // namespace brintle::dictate
