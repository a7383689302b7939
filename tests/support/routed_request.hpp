// A request as the router hands it to its handler, for tests that call a handler directly.
#pragma once

#include "http/message.hpp"
#include "http/target.hpp"

namespace qel::test {

inline const RequestContext& noConnection() {
  static const RequestContext none;
  return none;
}

// Views of `req` and `connection`: both must outlive the answer.
inline RoutedRequest routed(const HttpRequest& req,
                            const RequestContext& connection = noConnection()) {
  const std::string_view target = req.target();
  const TargetParts parts(target);
  return {req, parts.path(target), parts.query(target), connection};
}

}  // namespace qel::test
