// The digest a long device name's memory key is made from: known SHA-256 digests, across the
// lengths where the padding takes one block or two.
#include <gtest/gtest.h>

#include <string>

#include "device/name_digest.h"

namespace {

std::string HexOf(const uint8_t (&digest)[kNameDigestBytes]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) text += std::string{kDigits[byte >> 4], kDigits[byte & 15]};
  return text;
}

TEST(NameDigest, GivesTheKnownDigests) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(511, 'a'), "058fc5084b6355a06099bfef3de8e360344046dc5a47026de47470b9aabb5bfd"},
  };
  for (const auto& c : cases) {
    uint8_t digest[kNameDigestBytes];
    NameDigest(c.text.data(), c.text.size(), digest);
    EXPECT_EQ(HexOf(digest), c.digest) << c.text.size() << " bytes";
  }
}

}  // namespace
