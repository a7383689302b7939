// One owner type per kind of Win32 resource. The release functions keep the thread's last error,
// so an owner leaving scope between a failed call and the code that reports it cannot change the
// reported cause.
#pragma once

#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <userenv.h>
#include <winsvc.h>
#include <wtsapi32.h>

#include "win32/unique_resource.hpp"

namespace qel::win32 {

// Calls `close` and restores the thread's last error afterwards, so releasing a resource between a
// failed call and the code that reports it cannot change the reported cause.
template <class Close>
void closeKeepingLastError(Close&& close) {
  const DWORD lastError = GetLastError();
  close();
  SetLastError(lastError);
}

namespace release {

inline void kernelHandle(HANDLE handle) {
  closeKeepingLastError([&] { CloseHandle(handle); });
}
inline void registryKey(HKEY key) {
  closeKeepingLastError([&] { RegCloseKey(key); });
}
inline void serviceHandle(SC_HANDLE handle) {
  closeKeepingLastError([&] { CloseServiceHandle(handle); });
}
template <class T>
void wtsMemory(T* memory) {
  closeKeepingLastError([&] { WTSFreeMemory(memory); });
}
inline void environmentBlock(void* block) {
  closeKeepingLastError([&] { DestroyEnvironmentBlock(block); });
}
inline void eventSource(HANDLE source) {
  closeKeepingLastError([&] { DeregisterEventSource(source); });
}
template <class T>
void localMemory(T memory) {
  closeKeepingLastError([&] { LocalFree(reinterpret_cast<HLOCAL>(memory)); });
}

}  // namespace release

inline HANDLE invalidHandleValue() { return INVALID_HANDLE_VALUE; }

// Process, thread and token handles: null when absent.
using unique_handle = UniqueResource<HANDLE, release::kernelHandle, nullValue<HANDLE>>;
// CreateFileW results: INVALID_HANDLE_VALUE when absent.
using unique_hfile = UniqueResource<HANDLE, release::kernelHandle, invalidHandleValue>;
// CreateToolhelp32Snapshot results: INVALID_HANDLE_VALUE when absent.
using unique_snapshot = UniqueResource<HANDLE, release::kernelHandle, invalidHandleValue>;
// RegisterEventSourceW results: null when absent.
using unique_event_source = UniqueResource<HANDLE, release::eventSource, nullValue<HANDLE>>;
using unique_hkey = UniqueResource<HKEY, release::registryKey, nullValue<HKEY>>;
using unique_schandle = UniqueResource<SC_HANDLE, release::serviceHandle, nullValue<SC_HANDLE>>;
template <class T>
using unique_wts_memory = UniqueResource<T*, release::wtsMemory<T>, nullValue<T*>>;
using unique_environment_block = UniqueResource<void*, release::environmentBlock, nullValue<void*>>;
template <class T>
using unique_hlocal = UniqueResource<T, release::localMemory<T>, nullValue<T>>;

}  // namespace qel::win32
