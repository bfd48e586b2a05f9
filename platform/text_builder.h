// Key paths, id texts and tool parameters built piece by piece in a fixed buffer. The module builds
// nothing else from text, and the C runtime's formatted printing would bring its floating-point
// conversions into the DLL with it, for texts that are only ever joined and hexadecimal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrin {

enum class HexDigits { kLower, kUpper };

// Appends to a buffer it does not own and keeps it NUL-terminated. A piece that does not fit is cut
// where the buffer ends and the text no longer fits(): a cut path would name some other key, so
// callers give up on such a text rather than use it.
class TextBuilder {
 public:
  template <std::size_t N>
  explicit TextBuilder(char (&buffer)[N]) : buffer_(buffer), capacity_(N) {
    static_assert(N > 0, "room for the terminator");
    buffer_[0] = '\0';
  }

  TextBuilder& Append(const char* text) { return Append(text, std::strlen(text)); }

  // The first length bytes of text, which need not be terminated there.
  TextBuilder& Append(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) Put(text[i]);
    return *this;
  }

  // The value in radix 16 with at least minDigits digits, zeros in front; 0 with no minimum is "0".
  TextBuilder& AppendHex(std::uint32_t value, int minDigits, HexDigits digits) {
    static constexpr char kLowerDigits[] = "0123456789abcdef";
    static constexpr char kUpperDigits[] = "0123456789ABCDEF";
    const char* set = digits == HexDigits::kUpper ? kUpperDigits : kLowerDigits;
    constexpr int kMaxDigits = 2 * sizeof(value);
    char reversed[kMaxDigits];
    int count = 0;
    do {
      reversed[count++] = set[value & 0xF];
      value >>= 4;
    } while (value != 0);
    for (int pad = count; pad < minDigits; ++pad) Put('0');
    while (count > 0) Put(reversed[--count]);
    return *this;
  }

  bool fits() const { return fits_; }
  std::size_t length() const { return length_; }

 private:
  void Put(char c) {
    if (length_ + 1 >= capacity_) {
      fits_ = false;
      return;
    }
    buffer_[length_++] = c;
    buffer_[length_] = '\0';
  }

  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  bool fits_ = true;
};

}  // namespace tavrin
