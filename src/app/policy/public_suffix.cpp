#include "app/policy/public_suffix.hpp"

#include <string>

namespace qel {
namespace {

#include "public_suffixes.inc"

// Whether the rule `mark` `name` ("!" and a name, say) is on the list.
bool listed(std::string_view mark, std::string_view name) {
  std::string line;
  line.reserve(mark.size() + name.size() + 2);
  line += '\n';
  line += mark;
  line += name;
  line += '\n';
  return std::string_view(kPublicSuffixRules).find(line) != std::string_view::npos;
}

}  // namespace

bool isPublicSuffix(std::string_view host) {
  const size_t dot = host.find('.');
  if (dot == std::string_view::npos) return true;
  if (listed("!", host)) return false;
  return listed("", host) || listed("*.", host.substr(dot + 1));
}

}  // namespace qel
