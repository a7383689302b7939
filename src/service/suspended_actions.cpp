// The record of suspended failure actions under the service's key.
#include "service/suspended_actions.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "app/names.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "log.hpp"

namespace qel {
namespace {

constexpr uint32_t kRegSz = 1;

// Accepts only a text that is a number from end to end: "12x" stops at the x and fails the end
// check, and a sign, a blank or a value beyond 32 bits fails too.
bool parseNumber(std::string_view text, uint32_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// REG_SZ data: UTF-16LE with its terminating NUL.
std::string regSzData(const std::string& text) {
  std::string data;
  // Low byte first, so 'A' (U+0041) is stored as the bytes 41 00.
  for (char16_t unit : utf8ToUtf16(text).value) {
    data.push_back(static_cast<char>(unit & 0xFF));
    data.push_back(static_cast<char>(unit >> 8));
  }
  data.append(2, '\0');
  return data;
}

// Reads up to the first NUL or the end of the data, so a value stored without its terminator still
// reads. Another type or an odd byte count, which would leave half a unit, gives nothing.
std::optional<std::string> regSzText(const RegValue& value) {
  if (value.type != kRegSz || value.data.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  for (size_t i = 0; i < value.data.size(); i += 2) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended, which would
    // overwrite the other half of the unit.
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                                static_cast<unsigned char>(value.data[i + 1]) << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  return utf16ToUtf8(units);
}

}  // namespace

const std::u16string kSuspendedActionsKey =
    u"SYSTEM\\CurrentControlSet\\Services\\" + utf8ToUtf16(serviceName).value;
const std::u16string kSuspendedActionsValue = u"SuspendedFailureActions";

// A reset of 86400 s with restarts after 30 s and 120 s becomes "reset=86400
// actions=1:30000,1:120000". decodeFailureActions parses exactly this form, so the two must change
// together.
std::string encodeFailureActions(const FailureActionSettings& settings) {
  std::string text = strformat("reset=%d actions=", settings.resetPeriodSeconds);
  for (size_t i = 0; i < settings.actions.size(); ++i) {
    if (i) text += ',';
    text += strformat("%d:%d", settings.actions[i].type, settings.actions[i].delayMs);
  }
  return text;
}

std::optional<FailureActionSettings> decodeFailureActions(const std::string& text) {
  constexpr std::string_view kReset = "reset=", kActions = " actions=";
  std::string_view rest = text;
  // substr cuts at the end of a shorter text, so that text compares unequal here and remove_prefix
  // never runs past the end.
  if (rest.substr(0, kReset.size()) != kReset) return std::nullopt;
  rest.remove_prefix(kReset.size());
  const size_t actionsAt = rest.find(kActions);
  if (actionsAt == std::string_view::npos) return std::nullopt;
  FailureActionSettings settings;
  if (!parseNumber(rest.substr(0, actionsAt), settings.resetPeriodSeconds)) return std::nullopt;
  rest.remove_prefix(actionsAt + kActions.size());
  // Each pass takes one item up to the next comma. Nothing after "actions=" skips the loop and
  // yields an empty list, which is a valid record.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t colon = item.find(':');
    FailureAction action;
    // The missing-colon test has to come first: npos + 1 wraps to 0, so a bare "5" would otherwise
    // be read as type 5 with delay 5.
    if (colon == std::string_view::npos || !parseNumber(item.substr(0, colon), action.type) ||
        !parseNumber(item.substr(colon + 1), action.delayMs)) {
      return std::nullopt;
    }
    settings.actions.push_back(action);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    // Without this, "1:30000," would leave an empty rest, end the loop and pass as a complete
    // record.
    if (rest.empty()) return std::nullopt;  // a trailing comma
  }
  return settings;
}

std::optional<FailureActionSettings> readSuspendedActions(Registry& registry, LogSink& log) {
  Result<std::optional<RegValues>> read =
      registry.regReadValues(RegRoot::LocalMachine, kSuspendedActionsKey, {kSuspendedActionsValue});
  if (!read.ok()) {
    logf(log, "service %s: reading the suspended failure actions failed: %v", serviceName,
         read.error);
    return std::nullopt;
  }
  // An empty answer or a missing value just means there is no record, so neither is logged.
  if (!read.value) return std::nullopt;
  auto found = read.value->find(kSuspendedActionsValue);
  if (found == read.value->end()) return std::nullopt;
  const std::optional<std::string> text = regSzText(found->second);
  // Wrong registry data and text that does not parse end the same way: logged below and answered
  // as none, with the value left in place.
  std::optional<FailureActionSettings> settings = text ? decodeFailureActions(*text) : std::nullopt;
  if (!settings) {
    logf(log, "service %s: the suspended failure actions on record are unreadable, ignored",
         serviceName);
  }
  return settings;
}

// The error is returned as well as logged, because a caller about to take the actions away needs
// to know that no record of them was written.
Error rememberSuspendedActions(Registry& registry, LogSink& log,
                               const FailureActionSettings& settings) {
  Error err =
      registry.regWriteValue(RegRoot::LocalMachine, kSuspendedActionsKey, kSuspendedActionsValue,
                             RegValue{kRegSz, regSzData(encodeFailureActions(settings))});
  if (err) {
    logf(log, "service %s: recording the failure actions before suspending them failed: %v",
         serviceName, err);
  }
  return err;
}

// If the removal fails, the record stays and the next readSuspendedActions finds it again.
void forgetSuspendedActions(Registry& registry, LogSink& log) {
  if (Error err = registry.regDeleteValue(RegRoot::LocalMachine, kSuspendedActionsKey,
                                          kSuspendedActionsValue)) {
    logf(log, "service %s: removing the record of suspended failure actions failed: %v",
         serviceName, err);
  }
}

}  // namespace qel
