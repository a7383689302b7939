/*
 * Splits a request target once, in the constructor, into offsets and lengths, which the accessors
 * later cut out of the text the caller passes in. That must be the same text as was split, because
 * no copy is kept here. The leading '/' is tested first, so a "://" inside an origin-form query
 * never makes the target absolute.
 */
#include "http/target.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>

namespace qel {
namespace {

constexpr std::string_view kSchemeEnd = "://";

}  // namespace

TargetParts::TargetParts(std::string_view target) {
  const size_t question = target.find('?');
  if (question != std::string_view::npos) query_ = {question + 1, target.size() - question - 1};
  const size_t pathEnd = question == std::string_view::npos ? target.size() : question;
  if (!target.empty() && target.front() == '/') {
    form_ = Form::kOrigin;
    path_ = {0, pathEnd};
    return;
  }
  const size_t schemeEnd = target == "*" ? std::string_view::npos : target.find(kSchemeEnd);
  if (schemeEnd == std::string_view::npos) {
    // "*", or no target this server routes: the whole text is its path, so it matches no route.
    form_ = target.empty() || target == "*" ? Form::kOther : Form::kBadAbsolute;
    // Any '?' stays in this path: "foo?x" keeps all five characters, although its query is "x".
    path_ = {0, target.size()};
    return;
  }
  form_ = boost::beast::iequals(target.substr(0, schemeEnd), "http") ? Form::kAbsolute
                                                                     : Form::kBadAbsolute;
  const size_t authorityAt = schemeEnd + kSchemeEnd.size();
  const size_t authorityEnd = std::min(target.find_first_of("/?#", authorityAt), target.size());
  authority_ = {authorityAt, authorityEnd - authorityAt};
  // The first test keeps the index in bounds and the subtraction below from wrapping, as when a
  // '?' precedes the "://".
  if (authorityEnd >= pathEnd || target[authorityEnd] != '/') {
    rootPath_ = true;  // "http://h" and "http://h?q" ask for "/"
  } else {
    path_ = {authorityEnd, pathEnd - authorityEnd};
  }
}

std::optional<std::string_view> TargetParts::authority(std::string_view target) const {
  switch (form_) {
    case Form::kOrigin:
    case Form::kOther:
      return std::nullopt;
    case Form::kBadAbsolute:
      return std::string_view();
    case Form::kAbsolute:
      break;
  }
  return authority_.in(target);
}

std::string_view TargetParts::path(std::string_view target) const {
  if (rootPath_) return "/";
  return path_.in(target);
}

std::string_view TargetParts::query(std::string_view target) const { return query_.in(target); }

}  // namespace qel
