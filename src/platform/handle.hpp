// Owning values for the handles the platform hands out, and the test for one object that
// implements several interfaces at once.
#pragma once

#include <concepts>
#include <cstdint>
#include <utility>

namespace qel {

// Closes handles of one kind for the implementation that handed them out. Never fails visibly:
// nothing can be done about a failed close.
class HandleCloser {
 public:
  virtual void close(std::uintptr_t raw) noexcept = 0;

 protected:
  ~HandleCloser() = default;
};

// A move-only owner of one handle (0 is none), closed through its closer when the owner goes away
// or is reset. `Kind` only keeps the kinds apart: a token cannot be passed where an environment
// block is expected.
template <class Kind>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(HandleCloser& closer, std::uintptr_t raw) : closer_(&closer), raw_(raw) {}
  ~OwnedHandle() { reset(); }

  OwnedHandle(OwnedHandle&& other) noexcept
      : closer_(other.closer_), raw_(std::exchange(other.raw_, 0)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      closer_ = other.closer_;
      raw_ = std::exchange(other.raw_, 0);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  explicit operator bool() const { return raw_ != 0; }
  // The number the implementation that handed it out knows it by; meaningless to anyone else.
  std::uintptr_t raw() const { return raw_; }
  // Closes now (releasing early is how callers keep a release order); a no-op when empty.
  void reset() noexcept {
    if (raw_ != 0) closer_->close(std::exchange(raw_, 0));
  }

 private:
  HandleCloser* closer_ = nullptr;
  std::uintptr_t raw_ = 0;
};

// True when `T` implements every one of `Parts`, as a test's fake does: the few functions that take
// several parts from one object (the log writer, the callers' lookup) name them with it.
template <class T, class... Parts>
concept Implements = (std::derived_from<T, Parts> && ...);

}  // namespace qel
