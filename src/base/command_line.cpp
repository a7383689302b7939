#include "base/command_line.hpp"

namespace qel {

std::string escapeCommandLineArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool needsQuotes = arg.find_first_of(" \t") != std::string_view::npos;
  if (!needsQuotes && arg.find('"') == std::string_view::npos) return std::string(arg);

  std::string out;
  if (needsQuotes) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The run of backslashes before a quote is doubled, then the quote itself escaped.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  if (needsQuotes) {
    out.append(backslashes, '\\');  // so the closing quote is not escaped
    out += '"';
  }
  return out;
}

std::string quoteVerbatim(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

bool quotesVerbatimAsProgramName(std::string_view text) {
  return text.find('"') == std::string_view::npos;
}

bool quotesVerbatimAsArgument(std::string_view text) {
  return quotesVerbatimAsProgramName(text) && (text.empty() || text.back() != '\\');
}

}  // namespace qel
