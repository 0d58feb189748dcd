// The file digests: SHA-256 against the published test vectors and against
// digests of messages whose lengths sit on the padding boundaries (55/56
// bytes leave the length in the same or the next block), fed whole and in
// every split; a copy taken midway; SHA-1 git blob ids against ids git gives.
#include <gtest/gtest.h>

#include <string>

#include "dictate/file_digest.h"

namespace brintle::dictate {
namespace {

std::string patterned(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(char((i * 7 + 3) % 256));
  return s;
}

struct Case {
  const char* name;
  std::string message;
  const char* digest;
};

std::vector<Case> cases() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"55 bytes", patterned(55), "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {"56 bytes", patterned(56), "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {"63 bytes", patterned(63), "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {"64 bytes", patterned(64), "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {"65 bytes", patterned(65), "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {"119 bytes", patterned(119), "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {"120 bytes", patterned(120), "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
  };
}

TEST(FileDigest, KnownDigestsWholeAndSplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FileDigest whole;
    whole.update(c.message);
    EXPECT_EQ(whole.finishHex(), c.digest);
    // Every split into two pieces, and byte by byte.
    for (size_t cut = 0; cut <= c.message.size(); ++cut) {
      FileDigest two;
      two.update(std::string_view(c.message).substr(0, cut));
      two.update(std::string_view(c.message).substr(cut));
      ASSERT_EQ(two.finishHex(), c.digest) << "cut at " << cut;
    }
    FileDigest bytes;
    for (char ch : c.message) bytes.update(&ch, 1);
    EXPECT_EQ(bytes.finishHex(), c.digest);
  }
}

TEST(FileDigest, MillionA) {
  FileDigest h;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) h.update(chunk);
  EXPECT_EQ(h.finishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A copy reads the digest so far; the original goes on from there.
TEST(FileDigest, CopyTakesTheValueSoFar) {
  FileDigest h;
  h.update("abc");
  FileDigest copy = h;
  EXPECT_EQ(copy.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.update("dbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(h.finishHex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Ids as `git hash-object --stdin` gives them.
TEST(FileDigest, GitBlobIds) {
  const struct {
    std::string content;
    const char* id;
  } cases[] = {
      {"hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"},
      {"", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
  };
  for (const auto& c : cases) EXPECT_EQ(gitBlobId(c.content), c.id) << c.content;
  // SHA-1 itself (FIPS 180 vector), fed in two pieces.
  FileDigest sha1(FileDigest::Algorithm::Sha1);
  sha1.update("a");
  sha1.update("bc");
  EXPECT_EQ(sha1.finishHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace brintle::dictate
