// The status line of an answer read as raw bytes, for tests that check an answer's status.
#pragma once

#include <string>

namespace qel::test {

// The first line of `answer` without its CRLF; all of it when it has no CRLF (a cut answer).
inline std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace qel::test
