// The closers of the handles the platform hands out as OwnedHandles: kernel handles (tokens,
// processes, threads), environment blocks and SCM handles. Each raw value is the native handle or
// pointer. The closers are static objects that hold no state, so a handle may be closed from any
// thread at any time until the process ends.
#pragma once

#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <winsvc.h>

#include <cstdint>

#include "platform/handle.hpp"

namespace qel::win32 {

HandleCloser& kernelHandleCloser();
HandleCloser& environmentBlockCloser();
HandleCloser& serviceHandleCloser();

inline HANDLE nativeHandle(std::uintptr_t raw) { return reinterpret_cast<HANDLE>(raw); }
inline SC_HANDLE nativeScHandle(std::uintptr_t raw) { return reinterpret_cast<SC_HANDLE>(raw); }

}  // namespace qel::win32
