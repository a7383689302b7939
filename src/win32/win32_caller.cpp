// Who is at the other end of a loopback connection: the TCP table with owning processes, a
// process's session, and the user a token belongs to.
#include <windows.h>
#include <winsock2.h>
// The headers below need the declarations of <windows.h> first.
#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

#include "base/format.hpp"
#include "win32/handles.hpp"
#include "win32/wide.hpp"
#include "win32/win32_platform.hpp"

namespace qel {

using namespace win32;

namespace {

// The table can change between the size query and the read; a few rounds settle it, each with
// room for an eighth more rows than the system last asked for (at least 16), so a table of
// thousands of connections that churns still fits.
constexpr int kTableReadAttempts = 8;
constexpr DWORD kMinimumSlackRows = 16;

// The row's address is in network order and its port in network order in the low 16 bits.
Ipv4Endpoint endpointOf(DWORD address, DWORD port) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address, endpoint.address.size());
  endpoint.port = ntohs(static_cast<u_short>(port));
  return endpoint;
}

template <class Row>
TcpRowOwnerPid rowOf(const Row& row, int64_t createTimestamp) {
  return TcpRowOwnerPid{row.dwState, endpointOf(row.dwLocalAddr, row.dwLocalPort),
                        endpointOf(row.dwRemoteAddr, row.dwRemotePort), row.dwOwningPid,
                        createTimestamp};
}

std::vector<TcpRowOwnerPid> rowsOf(const MIB_TCPTABLE_OWNER_MODULE& table) {
  std::vector<TcpRowOwnerPid> rows;
  rows.reserve(table.dwNumEntries);
  for (DWORD i = 0; i < table.dwNumEntries; ++i) {
    rows.push_back(rowOf(table.table[i], table.table[i].liCreateTimestamp.QuadPart));
  }
  return rows;
}

std::vector<TcpRowOwnerPid> rowsOf(const MIB_TCPTABLE_OWNER_PID& table) {
  std::vector<TcpRowOwnerPid> rows;
  rows.reserve(table.dwNumEntries);
  for (DWORD i = 0; i < table.dwNumEntries; ++i) rows.push_back(rowOf(table.table[i], 0));
  return rows;
}

// One table class read until it fits; the status of the last call otherwise.
template <class Table>
Result<std::vector<TcpRowOwnerPid>> readTable(TCP_TABLE_CLASS tableClass, DWORD& status) {
  DWORD size = 0;
  status = GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, tableClass, 0);
  // Whole 64-bit words, so the table's fields (a time stamp among them) are aligned.
  std::vector<uint64_t> buffer;
  for (int attempt = 0; attempt < kTableReadAttempts; ++attempt) {
    if (status != NO_ERROR && status != ERROR_INSUFFICIENT_BUFFER) break;
    const DWORD rowSize = sizeof(Table::table[0]);
    size += std::max<DWORD>(kMinimumSlackRows, size / rowSize / 8) * rowSize;
    buffer.assign(size / sizeof(uint64_t) + 1, 0);
    size = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
    status = GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, tableClass, 0);
    if (status == NO_ERROR) return rowsOf(*reinterpret_cast<const Table*>(buffer.data()));
  }
  // The function answers its error code instead of setting the last error.
  return errorf("GetExtendedTcpTable: %w", systemError(status));
}

}  // namespace

Result<std::vector<TcpRowOwnerPid>> Win32Platform::tcpConnectionTable() {
  // The owner-module table carries when each connection was made, which tells a reused process
  // id from the connection's real owner. A system that does not offer it gets the owner-pid table,
  // whose rows carry no time.
  DWORD status = NO_ERROR;
  Result<std::vector<TcpRowOwnerPid>> rows =
      readTable<MIB_TCPTABLE_OWNER_MODULE>(TCP_TABLE_OWNER_MODULE_CONNECTIONS, status);
  if (rows.ok() || (status != ERROR_INVALID_PARAMETER && status != ERROR_NOT_SUPPORTED)) {
    return rows;
  }
  return readTable<MIB_TCPTABLE_OWNER_PID>(TCP_TABLE_OWNER_PID_CONNECTIONS, status);
}

Result<int64_t> Win32Platform::processCreationTime(uint32_t pid) {
  unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD lastError = GetLastError();
  if (!process) return errorf("OpenProcess(%d): %w", pid, systemError(lastError));
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL read = GetProcessTimes(process.get(), &created, &exited, &kernel, &user);
  lastError = GetLastError();
  if (!read) return errorf("GetProcessTimes(%d): %w", pid, systemError(lastError));
  return static_cast<int64_t>((uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
}

Result<uint32_t> Win32Platform::processSessionId(uint32_t pid) {
  DWORD sessionId = 0;
  const BOOL found = ProcessIdToSessionId(pid, &sessionId);
  const DWORD lastError = GetLastError();
  if (!found) return errorf("ProcessIdToSessionId(%d): %w", pid, systemError(lastError));
  return static_cast<uint32_t>(sessionId);
}

Error Win32Platform::runImpersonating(const UserToken& token, const std::function<void()>& work) {
  if (Error err = errorUnless(ImpersonateLoggedOnUser(nativeHandle(token.raw())))) {
    return errorf("ImpersonateLoggedOnUser: %w", err);
  }
  // Reverts on every path out of `work`, an exception included. A thread that stays someone else
  // would serve the next request with that user's rights: ending the process is safer.
  struct Revert {
    ~Revert() {
      if (!RevertToSelf()) std::terminate();
    }
  } revert;
  work();
  return {};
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
