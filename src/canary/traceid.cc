/*
 * Stores a text in one of three forms and gives it back unchanged: a UUID's 16 bytes, up to 16
 * characters in place, or a pointer to a string on the heap. The form byte decides how raw is
 * read, so the two must change together. Constructors pick the form and AppendTo decodes it for
 * String and the stream operator. Only the heap form owns memory, which release frees.
 */
#include "canary/traceid.h"

#include <cstring>
#include <ostream>
#include <utility>

namespace corvane::canary {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
// Where the dashes of a UUID's canonical text stand.
constexpr bool dashAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
constexpr std::size_t uuidTextSize = 36;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: its text would not come back the same
}

// parseUUID reads the canonical lower-case text of a UUID into its 16 bytes.
bool parseUUID(std::string_view text, std::uint8_t (&out)[16]) {
  if (text.size() != uuidTextSize) return false;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < uuidTextSize;) {
    if (dashAt(i)) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    // The digit groups are 8, 4, 4, 4 and 12 long, all even, so a pair never runs past the end;
    // "7f" gives 7 << 4 | 15 = 127.
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

}  // namespace

traceID::traceID(std::string_view text) {
  // A parse failing midway leaves bytes in raw, but such a text has 36 characters and so takes the
  // heap form, which reads only the pointer.
  if (parseUUID(text, raw)) {
    form = uuidForm;
  } else if (text.size() <= sizeof raw) {
    if (!text.empty()) std::memcpy(raw, text.data(), text.size());
    form = static_cast<std::uint8_t>(text.size());
  } else {
    auto* heap = new std::string(text);
    std::memcpy(raw, &heap, sizeof heap);
    form = heapForm;
  }
}

std::string* traceID::heapText() const {
  std::string* heap;
  std::memcpy(&heap, raw, sizeof heap);
  return heap;
}

traceID::traceID(const traceID& other) {
  if (other.form == heapForm) {
    auto* heap = new std::string(*other.heapText());
    std::memcpy(raw, &heap, sizeof heap);
  } else {
    std::memcpy(raw, other.raw, sizeof raw);
  }
  form = other.form;
}

traceID::traceID(traceID&& other) noexcept {
  std::memcpy(raw, other.raw, sizeof raw);  // a longer text's pointer moves with the bytes
  // Form 0 leaves other an empty text, so its destructor does not delete the string now owned
  // here.
  form = std::exchange(other.form, 0);
}

traceID& traceID::operator=(const traceID& other) {
  // The copy is made first, so a failed allocation leaves this id unchanged.
  if (this != &other) *this = traceID(other);
  return *this;
}

traceID& traceID::operator=(traceID&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(raw, other.raw, sizeof raw);
    form = std::exchange(other.form, 0);
  }
  return *this;
}

void traceID::release() noexcept {
  if (form == heapForm) delete heapText();
  form = 0;
}

void traceID::AppendTo(fmt::memory_buffer& out) const {
  if (form == heapForm) {
    out.append(*heapText());
  } else if (form == uuidForm) {
    char text[uuidTextSize];
    std::size_t at = 0;
    for (std::uint8_t b : raw) {
      // No dash falls inside a byte's two digits: the first comes after four bytes, at 8.
      if (dashAt(at)) text[at++] = '-';
      text[at++] = hexDigits[b >> 4];
      text[at++] = hexDigits[b & 0xF];
    }
    out.append(text, text + uuidTextSize);
  } else {
    const char* text = reinterpret_cast<const char*>(raw);
    out.append(text, text + form);
  }
}

std::string traceID::String() const {
  fmt::memory_buffer out;
  AppendTo(out);
  return fmt::to_string(out);
}

std::ostream& operator<<(std::ostream& out, const traceID& id) { return out << id.String(); }

}  // namespace corvane::canary
