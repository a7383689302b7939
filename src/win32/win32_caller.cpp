// Who is at the other end of a loopback connection: the TCP table with owning processes, a
// process's session, and the user a token belongs to.
#include <windows.h>
#include <winsock2.h>
// The headers below need the declarations of <windows.h> first.
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "base/format.hpp"
#include "win32/handles.hpp"
#include "win32/wide.hpp"
#include "win32/win32_platform.hpp"

namespace qel {

using namespace win32;

namespace {

// The table can grow between the size query and the read; a few rounds settle it.
constexpr int kTableReadAttempts = 4;
// Room for rows that appear between the size query and the read.
constexpr DWORD kTableSlackBytes = 16 * sizeof(MIB_TCPROW_OWNER_PID);

// The row's address is in network order and its port in network order in the low 16 bits.
Ipv4Endpoint endpointOf(DWORD address, DWORD port) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address, endpoint.address.size());
  endpoint.port = ntohs(static_cast<u_short>(port));
  return endpoint;
}

}  // namespace

Result<std::vector<TcpRowOwnerPid>> Win32Platform::tcpConnectionTable() {
  DWORD size = 0;
  DWORD status =
      GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  // Whole DWORDs, so the table's DWORD fields are aligned.
  std::vector<DWORD> buffer;
  for (int attempt = 0; attempt < kTableReadAttempts; ++attempt) {
    if (status != NO_ERROR && status != ERROR_INSUFFICIENT_BUFFER) break;
    size += kTableSlackBytes;
    buffer.assign(size / sizeof(DWORD) + 1, 0);
    size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    status = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == NO_ERROR) {
      const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
      std::vector<TcpRowOwnerPid> rows;
      rows.reserve(table->dwNumEntries);
      for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        rows.push_back(TcpRowOwnerPid{row.dwState, endpointOf(row.dwLocalAddr, row.dwLocalPort),
                                      endpointOf(row.dwRemoteAddr, row.dwRemotePort),
                                      row.dwOwningPid});
      }
      return rows;
    }
  }
  // The function answers its error code instead of setting the last error.
  return errorf("GetExtendedTcpTable: %w", systemError(status));
}

Result<uint32_t> Win32Platform::processSessionId(uint32_t pid) {
  DWORD sessionId = 0;
  const BOOL found = ProcessIdToSessionId(pid, &sessionId);
  const DWORD lastError = GetLastError();
  if (!found) return errorf("ProcessIdToSessionId(%d): %w", pid, systemError(lastError));
  return static_cast<uint32_t>(sessionId);
}

Result<std::string> Win32Platform::tokenUserSid(const UserToken& token) {
  HANDLE nativeToken = nativeHandle(token.raw());
  DWORD size = 0;
  GetTokenInformation(nativeToken, TokenUser, nullptr, 0, &size);
  DWORD lastError = GetLastError();
  if (size == 0) return errorf("GetTokenInformation(TokenUser): %w", systemError(lastError));
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);  // DWORD-aligned for the SID inside
  const BOOL read = GetTokenInformation(nativeToken, TokenUser, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &size);
  lastError = GetLastError();
  if (!read) return errorf("GetTokenInformation(TokenUser): %w", systemError(lastError));

  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  unique_hlocal<wchar_t*> text;
  const BOOL converted = ConvertSidToStringSidW(user->User.Sid, text.put());
  lastError = GetLastError();
  if (!converted || !text) return errorf("ConvertSidToStringSidW: %w", systemError(lastError));
  return utf8FromWide(text.get());
}

}  // namespace qel
