/*
 * Adapts the release functions of handles.hpp to the HandleCloser interface: each closer casts the
 * raw integer back to its native type and passes it to the matching release function, which
 * preserves the thread's last error.
 */
#include "win32/handle_closers.hpp"

#include "win32/handles.hpp"

namespace qel::win32 {

namespace {

class KernelHandleCloser final : public HandleCloser {
 public:
  void close(std::uintptr_t raw) noexcept override { release::kernelHandle(nativeHandle(raw)); }
};
class EnvironmentBlockCloser final : public HandleCloser {
 public:
  void close(std::uintptr_t raw) noexcept override {
    release::environmentBlock(reinterpret_cast<void*>(raw));
  }
};
class ServiceHandleCloser final : public HandleCloser {
 public:
  void close(std::uintptr_t raw) noexcept override { release::serviceHandle(nativeScHandle(raw)); }
};

// Constant initialization makes the closers usable even from constructors of static objects
// elsewhere, whatever order those run in.
constinit KernelHandleCloser kernelCloser;
constinit EnvironmentBlockCloser environmentCloser;
constinit ServiceHandleCloser serviceCloser;

}  // namespace

HandleCloser& kernelHandleCloser() { return kernelCloser; }
HandleCloser& environmentBlockCloser() { return environmentCloser; }
HandleCloser& serviceHandleCloser() { return serviceCloser; }

}  // namespace qel::win32
