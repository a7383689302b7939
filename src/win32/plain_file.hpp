// The careful open of the shared log file: a plain file, opened relative to a checked directory.
//
// The log file lives in a directory under ProgramData that ordinary users can create before the
// service does, and the service writes to it as LocalSystem. A user who controls that directory
// could make the service write (or truncate) a file elsewhere by planting a junction for the
// directory, a symbolic link or junction in place of the file, or a hard link to another file.
// So the directory is opened and checked through its handle first, and the file is then opened by
// its name relative to that handle (NtCreateFile with OBJECT_ATTRIBUTES.RootDirectory): whatever
// the directory's path resolves to later, the file is created in the directory that was checked.
// The file's last element is opened without following a reparse point, and the object opened is
// checked through its handle before any byte is written. Every later operation goes through the
// file's handle, so the object checked is the object changed.
//
// Nothing here allocates, so the crash log can use it inside a failing process.
#pragma once

#include <windows.h>

#include <string_view>

#include "win32/handles.hpp"

namespace qel::win32 {

// What to do when the file does not exist.
enum class IfMissing { Create, Fail };

// `directory` (NUL-terminated) opened for relative opens, or nothing when it is missing, is not a
// directory, or is a reparse point (a junction or a symbolic link). It is opened without delete
// sharing, so it cannot be renamed away while the handle is held.
unique_hfile openCheckedDirectory(const wchar_t* directory);

// The file `name` (one path element: no separator, not "." or "..") in the directory whose handle
// openCheckedDirectory gave, opened for `access` plus FILE_READ_ATTRIBUTES and SYNCHRONIZE with
// synchronous I/O. Nothing (and the thread's last error set) when the open fails, when the
// element is a reparse point or a directory, or when the file has more than one link.
unique_hfile openPlainFileIn(HANDLE directory, std::wstring_view name, DWORD access,
                             IfMissing ifMissing);

}  // namespace qel::win32
