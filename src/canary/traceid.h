// traceid is a canary's trace id, kept in 17 bytes: the first value of every log line about the
// canary. A value: each copy is its own, so it needs no sharing rules.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace corvane::canary {

// traceID is a canary's trace id. The canonical text of a UUID (lower-case hex digits and
// dashes), which is what the factory draws, is kept as its 16 bytes; any other text is kept as
// it is, inside when it fits. Its text form is always the text it was made from.
class traceID {
 public:
  traceID() = default;
  // Implicit: a trace id is written, compared and printed as its text.
  traceID(std::string_view text);                                        // NOLINT
  traceID(const std::string& text) : traceID(std::string_view(text)) {}  // NOLINT
  traceID(const char* text) : traceID(std::string_view(text)) {}         // NOLINT
  traceID(const traceID& other);
  traceID(traceID&& other) noexcept;
  traceID& operator=(const traceID& other);
  traceID& operator=(traceID&& other) noexcept;
  ~traceID() { release(); }

  std::string String() const;
  operator std::string() const { return String(); }  // NOLINT
  // AppendTo writes the text at the end of out.
  void AppendTo(fmt::memory_buffer& out) const;

  friend bool operator==(const traceID& a, const traceID& b) { return a.String() == b.String(); }
  friend std::string operator+(std::string text, const traceID& id) { return text + id.String(); }
  friend std::string operator+(const traceID& id, std::string_view text) {
    return id.String().append(text);
  }

 private:
  static constexpr std::uint8_t uuidForm = 0xFE;  // raw holds the UUID's bytes
  static constexpr std::uint8_t heapForm = 0xFF;  // raw holds a pointer to a longer text
  void release() noexcept;
  std::string* heapText() const;
  // Bytes only, with no pointer member, so that a canary packs the id without padding.
  std::uint8_t raw[16] = {};
  std::uint8_t form = 0;  // below uuidForm: the length of the text in raw
};

std::ostream& operator<<(std::ostream& out, const traceID& id);

}  // namespace corvane::canary

template <>
struct fmt::formatter<corvane::canary::traceID> : fmt::formatter<fmt::string_view> {
  auto format(const corvane::canary::traceID& id, fmt::format_context& ctx) const {
    fmt::memory_buffer text;
    id.AppendTo(text);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()),
                                                    ctx);
  }
};
