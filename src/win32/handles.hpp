// One owner type per kind of Win32 resource. The release functions keep the thread's last error,
// so an owner leaving scope between a failed call and the code that reports it cannot change the
// reported cause.
#pragma once

#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <userenv.h>
#include <winsvc.h>
#include <wtsapi32.h>

#include "unique_resource.hpp"

namespace qel::win32 {

namespace release {

inline void kernelHandle(HANDLE handle) {
  const DWORD lastError = GetLastError();
  CloseHandle(handle);
  SetLastError(lastError);
}

inline void registryKey(HKEY key) {
  const DWORD lastError = GetLastError();
  RegCloseKey(key);
  SetLastError(lastError);
}

inline void serviceHandle(SC_HANDLE handle) {
  const DWORD lastError = GetLastError();
  CloseServiceHandle(handle);
  SetLastError(lastError);
}

template <class T>
void wtsMemory(T* memory) {
  const DWORD lastError = GetLastError();
  WTSFreeMemory(memory);
  SetLastError(lastError);
}

inline void environmentBlock(void* block) {
  const DWORD lastError = GetLastError();
  DestroyEnvironmentBlock(block);
  SetLastError(lastError);
}

template <class T>
void localMemory(T memory) {
  const DWORD lastError = GetLastError();
  LocalFree(reinterpret_cast<HLOCAL>(memory));
  SetLastError(lastError);
}

}  // namespace release

inline HANDLE invalidHandleValue() { return INVALID_HANDLE_VALUE; }

// Process, thread and token handles: null when absent.
using unique_handle = UniqueResource<HANDLE, release::kernelHandle, nullValue<HANDLE>>;
// CreateFileW results: INVALID_HANDLE_VALUE when absent.
using unique_hfile = UniqueResource<HANDLE, release::kernelHandle, invalidHandleValue>;
// CreateToolhelp32Snapshot results: INVALID_HANDLE_VALUE when absent.
using unique_snapshot = UniqueResource<HANDLE, release::kernelHandle, invalidHandleValue>;
using unique_hkey = UniqueResource<HKEY, release::registryKey, nullValue<HKEY>>;
using unique_schandle = UniqueResource<SC_HANDLE, release::serviceHandle, nullValue<SC_HANDLE>>;
template <class T>
using unique_wts_memory = UniqueResource<T*, release::wtsMemory<T>, nullValue<T*>>;
using unique_environment_block = UniqueResource<void*, release::environmentBlock, nullValue<void*>>;
template <class T>
using unique_hlocal = UniqueResource<T, release::localMemory<T>, nullValue<T>>;

}  // namespace qel::win32
