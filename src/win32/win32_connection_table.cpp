// ConnectionTable: the TCP table with owning processes, to tell who is at the other end of a
// loopback connection.
#include <windows.h>
#include <winsock2.h>
// The headers below need the declarations of <windows.h> first.
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/format.hpp"
#include "win32/system_error.hpp"
#include "win32/win32_platform.hpp"

namespace qel::win32 {

namespace {

class Win32ConnectionTable final : public ConnectionTable {
 public:
  Result<std::vector<TcpRowOwnerPid>> tcpConnectionTable() override;
};

// Holds no state and is destroyed trivially: usable from any thread until the process ends.
constinit Win32ConnectionTable instance;
static_assert(std::is_trivially_destructible_v<Win32ConnectionTable>);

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

ConnectionTable& connectionTable() { return instance; }

Result<std::vector<TcpRowOwnerPid>> Win32ConnectionTable::tcpConnectionTable() {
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

}  // namespace qel::win32
