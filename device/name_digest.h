// The SHA-256 digest of a text: the memory key of a name too long to stand in a key name is made
// from it, so that two such names, which may differ only in their last bytes, never share a key.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t kNameDigestBytes = 32;

void NameDigest(const void* data, size_t size, uint8_t (&digest)[kNameDigestBytes]);
