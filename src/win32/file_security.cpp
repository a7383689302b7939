// Who owns a file and whom its access list allows what: the executable's protection check.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include "base/format.hpp"
#include "win32/file_security.hpp"
#include "win32/handles.hpp"
#include "win32/system_error.hpp"
#include "win32/wide.hpp"

namespace qel::win32 {

namespace {

// "S-1-5-32-545"; empty when the SID cannot be written out.
std::string sidText(PSID sid) {
  unique_hlocal<LPWSTR> text;
  if (!ConvertSidToStringSidW(sid, text.put())) return {};
  return utf8FromWide(text.get());
}

}  // namespace

Result<FileSecurity> readFileSecurity(const std::string& path) {
  Result<std::wstring> widePath = wideFromUtf8(path);
  if (!widePath.ok()) return widePath.error;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  unique_hlocal<PSECURITY_DESCRIPTOR> descriptor;
  // Owner and DACL point into the descriptor, which owns them.
  const DWORD read = GetNamedSecurityInfoW(widePath.value.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, descriptor.put());
  if (read != ERROR_SUCCESS) return errorf("GetNamedSecurityInfoW: %w", systemError(read));

  FileSecurity security;
  if (owner) security.ownerSid = sidText(owner);
  security.nullDacl = dacl == nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return errorf("GetAce: %w", systemError(GetLastError()));
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Deny entries only take rights away; entries for children only do not apply here.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = &allowed->SidStart;
    security.grants.push_back(AccessGrant{sidText(sid), allowed->Mask});
  }
  return security;
}

}  // namespace qel::win32
