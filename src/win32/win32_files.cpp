// Files: file-system operations, including the careful open used for the shared log file, and
// version resources.
#include <windows.h>
// The headers below need the declarations of <windows.h> first.
#include <winver.h>

#include <type_traits>
#include <vector>

#include "base/format.hpp"
#include "base/winpath.hpp"
#include "win32/file_security.hpp"
#include "win32/handles.hpp"
#include "win32/plain_file.hpp"
#include "win32/system_error.hpp"
#include "win32/wide.hpp"
#include "win32/win32_platform.hpp"

namespace qel::win32 {

namespace {

class Win32Files final : public Files {
 public:
  Result<std::optional<FileAttributes>> fileAttributes(const std::string& path) override;
  Result<std::string> absolutePath(const std::string& path) override;
  Result<std::string> longPathName(const std::string& path) override;
  Error createDirectories(const std::string& path) override;
  Error appendToFile(const std::string& path, const std::string& bytes) override;
  Result<bool> truncateFileIfLarger(const std::string& path, uint64_t limit) override;
  Result<FileSecurity> fileSecurity(const std::string& path) override {
    return readFileSecurity(path);
  }
  Result<std::optional<FixedFileInfo>> readFixedFileInfo(const std::string& path) override;
};

// Holds no state and is destroyed trivially: usable from any thread until the process ends.
constinit Win32Files instance;
static_assert(std::is_trivially_destructible_v<Win32Files>);

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isExistingDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The directory that holds `path`'s last element, keeping a root's separator ("C:\", "\");
// empty when the path has no directory part.
std::wstring parentOf(std::wstring_view path) {
  while (path.size() > 1 && isSeparator(path.back()) && path[path.size() - 2] != L':') {
    path.remove_suffix(1);
  }
  size_t end = path.size();
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  if (end == 0) return {};
  while (end > 1 && isSeparator(path[end - 1]) && !isSeparator(path[end - 2]) &&
         path[end - 2] != L':') {
    --end;
  }
  return std::wstring(path.substr(0, end));
}

// The last element of `path` (after its last separator); empty when the path ends in one.
std::wstring_view lastElementOf(std::wstring_view path) {
  size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1])) --start;
  return path.substr(start);
}

// The shared log file: opened relative to its checked directory (see plain_file.hpp for why).
unique_hfile openPlainFile(const std::wstring& path, DWORD access, IfMissing ifMissing) {
  std::wstring directory = parentOf(path);
  if (directory.empty()) directory = L".";
  const unique_hfile checkedDirectory = openCheckedDirectory(directory.c_str());
  if (!checkedDirectory) return unique_hfile();
  return openPlainFileIn(checkedDirectory.get(), lastElementOf(path), access, ifMissing);
}

}  // namespace

Files& files() { return instance; }

Result<std::optional<FileAttributes>> Win32Files::fileAttributes(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return widePath.error;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  const BOOL read = GetFileAttributesExW(widePath.value.c_str(), GetFileExInfoStandard, &data);
  const DWORD lastError = GetLastError();
  if (!read) {
    if (lastError == ERROR_FILE_NOT_FOUND || lastError == ERROR_PATH_NOT_FOUND) {
      return std::optional<FileAttributes>();
    }
    return errorf("GetFileAttributesExW: %w", systemError(lastError));
  }
  FileAttributes attributes;
  attributes.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  attributes.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  attributes.modifiedTime = static_cast<int64_t>(
      (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime);
  return std::optional<FileAttributes>(attributes);
}

Result<std::string> Win32Files::absolutePath(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return widePath.error;
  if (widePath.value.empty()) return Error::New("GetFullPathNameW: empty path");
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    // Answers the length without the NUL when the result fits, the size needed with the NUL
    // when it does not.
    const DWORD length = GetFullPathNameW(widePath.value.c_str(), static_cast<DWORD>(full.size()),
                                          full.data(), nullptr);
    const DWORD lastError = GetLastError();
    if (length == 0) return errorf("GetFullPathNameW: %w", systemError(lastError));
    if (length < full.size()) {
      full.resize(length);
      return cleanPath(utf8FromWide(full));
    }
    full.resize(length);
  }
}

Result<std::string> Win32Files::longPathName(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return widePath.error;
  if (widePath.value.empty()) return Error::New("GetLongPathNameW: empty path");
  std::wstring longPath(MAX_PATH, L'\0');
  for (;;) {
    // Answers the length without the NUL when the result fits, the size needed with the NUL
    // when it does not.
    const DWORD length = GetLongPathNameW(widePath.value.c_str(), longPath.data(),
                                          static_cast<DWORD>(longPath.size()));
    const DWORD lastError = GetLastError();
    if (length == 0) return errorf("GetLongPathNameW: %w", systemError(lastError));
    if (length < longPath.size()) {
      longPath.resize(length);
      return utf8FromWide(longPath);
    }
    longPath.resize(length);
  }
}

Error Win32Files::createDirectories(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return widePath.error;
  if (widePath.value.empty()) return Error::New("CreateDirectoryW: empty path");

  // Walk up to the nearest existing directory, then create the missing ones top-down. A failed
  // creation is not final: another process may have created the same directory meanwhile.
  std::vector<std::wstring> missing;
  for (std::wstring current = widePath.value; !current.empty() && !isExistingDirectory(current);) {
    missing.push_back(current);
    std::wstring parent = parentOf(current);
    if (parent.size() >= current.size()) break;
    current = std::move(parent);
  }
  DWORD lastError = ERROR_PATH_NOT_FOUND;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!CreateDirectoryW(it->c_str(), nullptr)) lastError = GetLastError();
  }
  if (isExistingDirectory(widePath.value)) return {};
  return errorf("CreateDirectoryW: %w", systemError(lastError));
}

Error Win32Files::appendToFile(const std::string& path, const std::string& bytes) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return widePath.error;
  // Append-only access (no FILE_WRITE_DATA): the system places every write at the end of file
  // atomically, so lines written at once by several processes never interleave inside a line.
  unique_hfile file = openPlainFile(widePath.value, FILE_APPEND_DATA, IfMissing::Create);
  const DWORD openError = GetLastError();
  if (!file) return errorf("open for append: %w", systemError(openError));
  DWORD written = 0;
  if (Error err = errorUnless(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                        &written, nullptr))) {
    return errorf("WriteFile: %w", err);
  }
  if (written != bytes.size()) return Error::New("WriteFile: short write");
  return {};
}

Result<bool> Win32Files::truncateFileIfLarger(const std::string& path, uint64_t limit) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return widePath.error;
  unique_hfile file = openPlainFile(widePath.value, GENERIC_WRITE, IfMissing::Fail);
  const DWORD openError = GetLastError();
  if (!file) return errorf("open for truncation: %w", systemError(openError));
  LARGE_INTEGER size{};
  if (Error err = errorUnless(GetFileSizeEx(file.get(), &size))) {
    return errorf("GetFileSizeEx: %w", err);
  }
  if (static_cast<uint64_t>(size.QuadPart) <= limit) return false;
  LARGE_INTEGER start{};
  if (Error err = errorUnless(SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) &&
                              SetEndOfFile(file.get()))) {
    return errorf("truncate: %w", err);
  }
  return true;
}

Result<std::optional<FixedFileInfo>> Win32Files::readFixedFileInfo(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return widePath.error;
  const DWORD size = GetFileVersionInfoSizeW(widePath.value.c_str(), nullptr);
  const DWORD sizeError = GetLastError();
  if (size == 0) {
    // A file without a version resource is a normal answer.
    if (sizeError == ERROR_RESOURCE_DATA_NOT_FOUND || sizeError == ERROR_RESOURCE_TYPE_NOT_FOUND) {
      return std::optional<FixedFileInfo>();
    }
    return errorf("GetFileVersionInfoSizeW: %w", systemError(sizeError));
  }
  std::vector<BYTE> resource(size);
  if (Error err =
          errorUnless(GetFileVersionInfoW(widePath.value.c_str(), 0, size, resource.data()))) {
    return errorf("GetFileVersionInfoW: %w", err);
  }

  void* root = nullptr;
  UINT rootLength = 0;
  if (!VerQueryValueW(resource.data(), L"\\", &root, &rootLength) || root == nullptr) {
    return std::optional<FixedFileInfo>();
  }
  const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(root);
  return std::optional<FixedFileInfo>(
      FixedFileInfo{fixed.dwSignature, fixed.dwStrucVersion, fixed.dwFileVersionMS,
                    fixed.dwFileVersionLS, fixed.dwProductVersionMS, fixed.dwProductVersionLS,
                    fixed.dwFileFlagsMask, fixed.dwFileFlags, fixed.dwFileOS, fixed.dwFileType,
                    fixed.dwFileSubtype, fixed.dwFileDateMS, fixed.dwFileDateLS});
}

}  // namespace qel::win32
