// logMsg is one queued log message. Its values and its texts' chars share one block, kept inside
// the message when it is small (144 bytes) and on the heap otherwise, so a short message is
// queued and written without allocating and a long one allocates once. This buys the log writer
// its throughput beside a raw write(2) and keeps Printf under a microsecond on the caller's task:
// bench/log/run.sh shows both (writer lines per second against raw writes, Printf per call).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "logwrap/level.h"

namespace corvane::logwrap {

namespace detail {
// Texts are copied when queued, so a caller's buffer may go away before the writer runs. A copied
// text is kept as its place among the message's own chars, so the message can move freely.
struct textRef {
  std::uint32_t offset, size;
};

template <typename T>
inline constexpr bool isText = std::is_convertible_v<const std::decay_t<T>&, std::string_view>;

template <typename T>
using captured = std::conditional_t<isText<T>, textRef, std::decay_t<T>>;
}  // namespace detail

// logMsg is one queued message: its level, its format, and its values captured by value. The
// values and the texts' chars share one block, kept inside the message when it is small enough,
// so a short message is queued and written without allocating and a long one allocates once.
class logMsg {
 public:
  Level level = Level::Debug;
  std::string_view format;  // a format literal: it outlives every message

  logMsg() = default;
  template <typename... Args>
  logMsg(Level level, std::string_view format, Args&&... args) : level(level), format(format) {
    if constexpr (sizeof...(Args) > 0) capture(std::forward<Args>(args)...);
  }
  logMsg(logMsg&& other) noexcept { take(other); }
  logMsg& operator=(logMsg&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  logMsg(const logMsg&) = delete;
  logMsg& operator=(const logMsg&) = delete;
  ~logMsg() { release(); }

  // AppendText applies the format to the captured values, at the end of out. It throws what a
  // value's formatter throws.
  void AppendText(fmt::memory_buffer& out) const {
    if (ops_)
      ops_->render(block(), format, out);
    else
      fmt::vformat_to(fmt::appender(out), format, fmt::format_args());
  }
  std::string Text() const {
    fmt::memory_buffer out;
    AppendText(out);
    return fmt::to_string(out);
  }

 private:
  // Room kept inside the message: a trace id with a few short names and numbers fits.
  static constexpr std::size_t localSize = 144;

  struct ops {
    void (*render)(const std::byte* block, std::string_view format, fmt::memory_buffer& out);
    // relocate moves the values and the chars of a block of size bytes, ending the source's values.
    void (*relocate)(std::byte* from, std::byte* to, std::size_t size);
    void (*destroy)(std::byte* block);
  };

  template <typename Values>
  static const ops* opsFor() {
    static constexpr ops table{
        [](const std::byte* block, std::string_view format, fmt::memory_buffer& out) {
          const auto& values = *std::launder(reinterpret_cast<const Values*>(block));
          std::apply(
              [&](const auto&... v) {
                std::tuple<decltype(view(block, v))...> args(view(block, v)...);
                std::apply(
                    [&](const auto&... a) {
                      fmt::vformat_to(fmt::appender(out), format, fmt::make_format_args(a...));
                    },
                    args);
              },
              values);
        },
        [](std::byte* from, std::byte* to, std::size_t size) {
          auto* values = std::launder(reinterpret_cast<Values*>(from));
          new (to) Values(std::move(*values));
          values->~Values();
          std::memcpy(to + sizeof(Values), from + sizeof(Values), size - sizeof(Values));
        },
        [](std::byte* block) { std::launder(reinterpret_cast<Values*>(block))->~Values(); },
    };
    return &table;
  }

  static std::string_view view(const std::byte* block, detail::textRef r) {
    return {reinterpret_cast<const char*>(block) + r.offset, r.size};
  }
  template <typename T>
  static const T& view(const std::byte*, const T& v) {
    return v;
  }

  template <typename T>
  static std::size_t textSize(const T& v) {
    if constexpr (detail::isText<T>)
      return std::string_view(v).size();
    else
      return 0;
  }

  template <typename T>
  static detail::captured<T> keep(std::byte* block, std::size_t& at, T&& v) {
    if constexpr (detail::isText<T>) {
      std::string_view s(v);
      if (!s.empty()) std::memcpy(block + at, s.data(), s.size());
      detail::textRef r{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(s.size())};
      at += s.size();
      return r;
    } else {
      return std::forward<T>(v);
    }
  }

  template <typename... Args>
  void capture(Args&&... args) {
    using Values = std::tuple<detail::captured<Args>...>;
    static_assert(alignof(Values) <= alignof(std::max_align_t));
    static_assert(std::is_nothrow_move_constructible_v<Values>, "a message must move without fail");
    std::size_t size = sizeof(Values) + (textSize(args) + ...);
    if (size > UINT32_MAX) throw std::length_error("log message too long");
    std::unique_ptr<std::byte[]> heap;
    std::byte* block = local_;
    if (size > localSize) {
      heap.reset(new std::byte[size]);
      block = heap.get();
    }
    std::size_t at = sizeof(Values);
    // A braced list keeps the texts in argument order.
    new (block) Values{keep(block, at, std::forward<Args>(args))...};
    heap_ = heap.release();
    size_ = static_cast<std::uint32_t>(size);
    ops_ = opsFor<Values>();
  }

  const std::byte* block() const { return heap_ ? heap_ : local_; }

  void take(logMsg& other) noexcept {
    level = other.level;
    format = std::exchange(other.format, {});
    ops_ = std::exchange(other.ops_, nullptr);
    heap_ = std::exchange(other.heap_, nullptr);
    size_ = std::exchange(other.size_, 0);
    if (ops_ && !heap_) ops_->relocate(other.local_, local_, size_);
  }

  void release() noexcept {
    if (!ops_) return;
    std::byte* b = heap_ ? heap_ : local_;
    ops_->destroy(b);
    delete[] heap_;
    ops_ = nullptr;
    heap_ = nullptr;
    size_ = 0;
  }

  const ops* ops_ = nullptr;
  std::byte* heap_ = nullptr;
  std::uint32_t size_ = 0;  // bytes used by the values and their chars
  alignas(std::max_align_t) std::byte local_[localSize];
};

}  // namespace corvane::logwrap
