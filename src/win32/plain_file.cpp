#include "win32/plain_file.hpp"

#include <winternl.h>

namespace qel::win32 {
namespace {

// NtCreateFile's CreateDisposition values (winternl.h defines them only for kernel headers'
// users on some SDKs, so they are spelled out here).
constexpr ULONG kFileOpen = 0x00000001;
constexpr ULONG kFileOpenIf = 0x00000003;
// CreateOptions: not a directory, synchronous I/O through the handle, the element itself rather
// than what a reparse point names.
constexpr ULONG kPlainFileOptions = 0x00000040 | 0x00000020 | 0x00200000;
// The largest name a UNICODE_STRING holds (its length is 16 bits of bytes).
constexpr size_t kMaxNameChars = 0x7FFF;

bool isOnePathElement(std::wstring_view name) {
  if (name.empty() || name.size() > kMaxNameChars || name == L"." || name == L"..") return false;
  // A ':' would name an alternate data stream of a file that the checks below never see.
  return name.find_first_of(L"\\/:") == std::wstring_view::npos &&
         name.find(L'\0') == std::wstring_view::npos;
}

bool isPlainDirectory(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool isPlainSingleLinkFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  constexpr DWORD kRefused = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY;
  return (info.dwFileAttributes & kRefused) == 0 && info.nNumberOfLinks == 1;
}

}  // namespace

unique_hfile openCheckedDirectory(const wchar_t* directory) {
  // Checked by path first so that nothing is opened through a junction at all, then again
  // through the handle, which is what the file is opened relative to.
  const DWORD attributes = GetFileAttributesW(directory);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return unique_hfile();
  }
  unique_hfile handle(CreateFileW(
      directory, FILE_READ_ATTRIBUTES | FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle || !isPlainDirectory(handle.get())) return unique_hfile();
  return handle;
}

unique_hfile openPlainFileIn(HANDLE directory, std::wstring_view name, DWORD access,
                             IfMissing ifMissing) {
  if (!isOnePathElement(name)) return unique_hfile();
  UNICODE_STRING objectName;
  objectName.Buffer = const_cast<wchar_t*>(name.data());
  objectName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  objectName.MaximumLength = objectName.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, directory, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE raw = nullptr;
  const NTSTATUS result = NtCreateFile(
      &raw, access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &status, nullptr,
      FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      ifMissing == IfMissing::Create ? kFileOpenIf : kFileOpen, kPlainFileOptions, nullptr, 0);
  if (!NT_SUCCESS(result)) {
    SetLastError(RtlNtStatusToDosError(result));
    return unique_hfile();
  }
  unique_hfile file(raw);
  if (!isPlainSingleLinkFile(file.get())) return unique_hfile();
  return file;
}

}  // namespace qel::win32
