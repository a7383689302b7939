/*
 * Splits, cleans and joins Windows paths purely as text. A path is treated as a volume prefix and
 * the elements after it: volumeName finds the prefix, and the functions that clean a path or take
 * its directory or last element set it aside before they look at separators. Joining is done by
 * gluing the parts together and cleaning the result.
 */
#include "base/winpath.hpp"

#include <vector>

namespace qel {
namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool isNetworkOrDevicePath(std::string_view path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  // The object manager's form has a single leading separator, so the test above misses it.
  return path.size() >= 4 && separator(path[0]) && path[1] == '?' && path[2] == '?' &&
         separator(path[3]);
}

std::string_view volumeName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return path.substr(0, 2);
  // UNC: \\server\share, both parts non-empty.
  if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    // A device form such as \\?\C:\dir gets this far too, giving \\?\C: as its volume.
    size_t serverEnd = 2;
    while (serverEnd < path.size() && !isSeparator(path[serverEnd])) ++serverEnd;
    if (serverEnd + 1 < path.size() && !isSeparator(path[serverEnd + 1])) {
      size_t shareEnd = serverEnd + 1;
      while (shareEnd < path.size() && !isSeparator(path[shareEnd])) ++shareEnd;
      return path.substr(0, shareEnd);
    }
  }
  return {};
}

std::string cleanPath(std::string_view path) {
  std::string volume(volumeName(path));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(volume.size());
  const bool rooted = !rest.empty() && isSeparator(rest[0]);

  // Works as a stack of views into path: a\..\..\b pushes and pops a, keeps one .. and then b,
  // giving ..\b.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i])) ++i;
    std::string_view element = rest.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(element);
  }

  std::string out = volume;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return ".";
  if (out == volume && !volume.empty() && volume.size() == 2) out += '.';  // "C:" -> "C:."
  return out;
}

// Joining before cleaning lets a .. at the start of b remove the end of a: C:\x and ..\y give
// C:\y. Two empty parts give an empty string, not a dot.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '\\';
  joined += b;
  return cleanPath(joined);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string dirName(std::string_view path) {
  std::string_view volume = volumeName(path);
  size_t i = path.size();
  while (i > volume.size() && !isSeparator(path[i - 1])) --i;
  std::string dir = cleanPath(path.substr(volume.size(), i - volume.size()));
  if (dir == "." && volume.size() > 0) dir.clear();
  return std::string(volume) + (dir.empty() ? (volume.empty() ? "." : "") : dir);
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  path = path.substr(volumeName(path).size());
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  path = path.substr(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

}  // namespace qel
