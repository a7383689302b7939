// A move-only owner for one operating-system resource.
//
// Each kind of resource is one alias over this template: its raw type, the function that releases
// it, and the function that gives its "no resource" value (null for most handles,
// INVALID_HANDLE_VALUE for files and snapshots). Nothing here includes <windows.h>, so the
// ownership rules themselves can be exercised on any host with a counting release function.
#pragma once

#include <utility>

namespace qel::win32 {

template <class T, void (*Release)(T), T (*Invalid)()>
class UniqueResource {
 public:
  UniqueResource() noexcept : value_(Invalid()) {}
  explicit UniqueResource(T value) noexcept : value_(value) {}
  ~UniqueResource() { reset(); }

  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Invalid(); }

  // Gives up ownership without releasing.
  T release() noexcept { return std::exchange(value_, Invalid()); }

  // Releases the resource held (if any) and takes `value` instead.
  void reset(T value = Invalid()) noexcept {
    T old = std::exchange(value_, value);
    if (old != Invalid()) Release(old);
  }

  // For calls that return the resource through an out-parameter: releases what is held and
  // answers the address to fill, so the new resource is owned from the moment the call returns.
  T* put() noexcept {
    reset();
    return &value_;
  }

 private:
  T value_;
};

template <class T>
constexpr T nullValue() {
  return T{};
}

}  // namespace qel::win32
