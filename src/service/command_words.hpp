// The command words of the executable and the usage text they print.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "service/commands.hpp"

namespace qel {

// What the help words print, and what the entry prints for an unknown word.
extern const char usageText[];

// Every leading '-' and '/' removed (any number, in any mix), then each character lower-cased by
// its simple Unicode mapping. Nothing else is trimmed.
std::string normalizeCommandWord(std::string_view arg);

// Runs the command named by the first command-line argument. Answers whether the word was
// recognised and, for an action word, the action's own error unchanged. The help words write
// usageText to standard error and answer recognised with no error; an unrecognised word answers
// {false, none} and writes nothing (the caller prints the usage). Neither usage path logs.
std::pair<bool, Error> handleServiceCommand(CommandPlatform platform, const std::string& arg);

}  // namespace qel
