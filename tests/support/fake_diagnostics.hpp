// The server's diagnostics for tests: the lines it logged, and error texts in the fake's form.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.hpp"

namespace qel::test {

class FakeDiagnostics final : public ServerDiagnostics {
 public:
  void line(std::string_view message) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(message);
  }
  std::string errorText(uint32_t code) override {
    return "system error text " + std::to_string(code);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qel::test
