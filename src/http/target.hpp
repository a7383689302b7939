// A request target split into its parts, once per request, by the router.
//
// The parts are kept as places in the target's text rather than as views of it: a request may be
// moved (to a worker, say) after it is routed, and the split stays true for it wherever it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qel {

class TargetParts {
 public:
  TargetParts() = default;
  explicit TargetParts(std::string_view target);

  // The authority of an absolute-form target ("http://host:port/path?query"): nothing for a target
  // of another form, an empty text for one that is malformed or names a scheme other than http,
  // the only one served here.
  std::optional<std::string_view> authority(std::string_view target) const;
  // The path of origin form "/p?q" is "/p", of absolute form "http://h/p?q" "/p" ("/" when it has
  // none); any other target ("*") is its own path.
  std::string_view path(std::string_view target) const;
  // What follows the target's first '?', empty when there is none.
  std::string_view query(std::string_view target) const;

 private:
  struct Piece {
    size_t at = 0;
    size_t size = 0;
    std::string_view in(std::string_view target) const { return target.substr(at, size); }
  };
  enum class Form { kOrigin, kAbsolute, kBadAbsolute, kOther };

  Form form_ = Form::kOther;
  Piece authority_;
  Piece path_;
  bool rootPath_ = false;  // an absolute-form target without a path: its path is "/"
  Piece query_;
};

}  // namespace qel
