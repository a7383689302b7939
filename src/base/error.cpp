/*
 * An error is a pointer to a shared, constant node, and null stands for no error. Wrapping puts a
 * new node in front of the cause's own, so copies and wraps share the rest of the chain. The two
 * searches walk it from the outermost message inwards.
 */
#include "base/error.hpp"

namespace qel {

Error Error::New(std::string message) {
  return Error(std::make_shared<Rep>(Rep{std::move(message), std::nullopt, nullptr}));
}

Error Error::System(uint32_t code, std::string message) {
  return Error(std::make_shared<Rep>(Rep{std::move(message), code, nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<Rep>(Rep{std::move(message), std::nullopt, cause.rep_}));
}

const std::string& Error::message() const {
  // Static, because the caller gets a reference even where no node holds a message.
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

std::optional<uint32_t> Error::code() const { return rep_ ? rep_->code : std::nullopt; }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

std::optional<uint32_t> Error::firstSystemCode() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code) return r->code;
  }
  return std::nullopt;
}

bool Error::hasCode(uint32_t code) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code && *r->code == code) return true;
  }
  return false;
}

}  // namespace qel
