// The process finder and terminator.
#include "app/processes.hpp"

#include "base/text.hpp"

namespace qel {
namespace {

constexpr uint32_t kTerminateExitCode = 1;

}  // namespace

std::vector<uint32_t> findProcessIds(Platform& platform, std::string_view name) {
  const std::optional<std::vector<ProcessEntry>> snapshot = platform.processSnapshot();
  // A snapshot that cannot be taken gives the same empty list as a name nobody runs under, so
  // callers cannot tell the two apart.
  if (!snapshot) return {};
  const std::string wanted = toLowerSimple(name);
  std::vector<uint32_t> ids;
  for (const ProcessEntry& entry : *snapshot) {
    // Both sides are lowered UTF-8, and the entry's name is cut at its first NUL before the
    // comparison.
    if (toLowerSimple(utf16ToUtf8(untilNul(entry.ExeFile))) == wanted) {
      ids.push_back(entry.ProcessID);
    }
  }
  return ids;
}

std::vector<uint32_t> findProcessIdsInSession(Platform& platform, std::string_view name,
                                              uint32_t sessionId) {
  std::vector<uint32_t> ids;
  for (uint32_t pid : findProcessIds(platform, name)) {
    const Result<uint32_t> session = platform.processSessionId(pid);
    // A process may end between the snapshot and this question, so a failed answer drops that id
    // and the loop goes on.
    if (session.ok() && session.value == sessionId) ids.push_back(pid);
  }
  return ids;
}

bool terminateProcess(Platform& platform, uint32_t pid) {
  return platform.terminateProcess(pid, kTerminateExitCode);
}

}  // namespace qel
