// The Windows command-line quoting rules, in one place: how a text becomes one argument that the
// system's command-line parser (CommandLineToArgvW and the C runtime) gives back unchanged.
//
// The parser reads the program name (the first argument) and the other arguments differently:
// inside quotes a program name ends at the next double quote and backslashes are plain
// characters, while in any other argument backslashes right before a double quote escape it.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// The text as one argument: unchanged unless it is empty or holds a space, a tab or a double
// quote; then in double quotes (when needed) with embedded quotes escaped and the backslashes
// before them (and before the closing quote) doubled, so that the parser gives back exactly `arg`.
std::string escapeCommandLineArg(std::string_view arg);

// `"` + text + `"`, nothing escaped. Read back unchanged only when the text passes the check below
// for its position.
std::string quoteVerbatim(std::string_view text);

// Whether quoteVerbatim(text) reads back as `text` in the program-name position: no double quote.
bool quotesVerbatimAsProgramName(std::string_view text);

// Whether quoteVerbatim(text) reads back as `text` as a later argument: no double quote, and no
// backslash at the end (it would escape the closing quote).
bool quotesVerbatimAsArgument(std::string_view text);

}  // namespace qel
