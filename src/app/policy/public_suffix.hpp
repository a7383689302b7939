// Public suffixes: the names under which unrelated parties register their own (com, co.uk,
// github.io), from the list Debian's publicsuffix package ships, built in.
#pragma once

#include <string_view>

namespace qel {

// Whether `host` (ASCII, lower case, no trailing dot) is a public suffix by the list's rules: a
// name the list names, or one label in front of a name it names with "*.", unless the list
// excepts it with "!"; and any name of one label, which the list's rules take for one whether it
// names it or not.
bool isPublicSuffix(std::string_view host);

}  // namespace qel
