// The process finder and terminator.
#include "app/probe/process_search.hpp"

#include "app/names.hpp"
#include "base/text.hpp"

namespace qel {
namespace {

constexpr uint32_t kTerminateExitCode = 1;

std::vector<uint32_t> findProcessIdsLowered(Processes& processes, std::string_view wanted) {
  const Result<std::vector<ProcessEntry>> snapshot = processes.processSnapshot();
  if (!snapshot.ok()) return {};
  std::vector<uint32_t> ids;
  for (const ProcessEntry& entry : snapshot.value) {
    // A snapshot holds every process of the machine: compare in place, without copies.
    if (equalsLowered(untilNul(entry.ExeFile), wanted)) {
      ids.push_back(entry.ProcessID);
    }
  }
  return ids;
}

}  // namespace

std::vector<uint32_t> findProcessIds(Processes& processes, std::string_view name) {
  // Every ping looks for the main application: its name is lowered once.
  static const std::string mainAppLowered = toLowerSimple(mainAppImageName);
  if (name == mainAppImageName) return findProcessIdsLowered(processes, mainAppLowered);
  return findProcessIdsLowered(processes, toLowerSimple(name));
}

std::vector<uint32_t> findProcessIdsInSession(Processes& processes, std::string_view name,
                                              uint32_t sessionId) {
  std::vector<uint32_t> ids;
  for (uint32_t pid : findProcessIds(processes, name)) {
    const Result<uint32_t> session = processes.processSessionId(pid);
    if (session.ok() && session.value == sessionId) ids.push_back(pid);
  }
  return ids;
}

Error terminateProcess(Processes& processes, uint32_t pid) {
  return processes.terminateProcess(pid, kTerminateExitCode);
}

}  // namespace qel
