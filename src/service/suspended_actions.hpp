// The failure actions a forced end took away, kept in a value under the service's own key until
// they are put back. A forced end that cannot see the service stop has to leave them suspended
// (the SCM would otherwise restart the service it just ended); without this record the next stop
// would read the empty set as the service's own and the service would lose its crash restarts for
// good. The value goes with the service's key when the service is deleted.
#pragma once

#include <optional>
#include <string>

#include "platform/log_sink.hpp"
#include "platform/registry.hpp"
#include "platform/service_manager.hpp"

namespace qel {

// Where the record lives: HKLM\<kSuspendedActionsKey>, value kSuspendedActionsValue (REG_SZ).
extern const std::u16string kSuspendedActionsKey;
extern const std::u16string kSuspendedActionsValue;

// The record's text: "reset=<seconds> actions=<type>:<delay ms>,..." (no actions: "actions=").
std::string encodeFailureActions(const FailureActionSettings& settings);
// Nothing when `text` is not such a record.
std::optional<FailureActionSettings> decodeFailureActions(const std::string& text);

// The recorded actions; nothing when there is no record. A record that cannot be read or
// understood is logged and answered as none.
std::optional<FailureActionSettings> readSuspendedActions(Registry& registry, LogSink& log);
// Records `settings` before they are taken away; a failure is logged and answered.
Error rememberSuspendedActions(Registry& registry, LogSink& log,
                               const FailureActionSettings& settings);
// Drops the record once the actions are back; a failure is logged.
void forgetSuspendedActions(Registry& registry, LogSink& log);

}  // namespace qel
