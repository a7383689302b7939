/*
 * Keeps the name and value bytes of all fields, plus the method and the target or reason, end to
 * end in text_, while entries_ holds the field order and points into text_ by offset and length.
 * Additions pass through add(), which appends bytes with keep(); removals pass through eraseAll(),
 * which closes the gap with dropText() and shifts the remaining offsets. Because both can move
 * bytes, an argument that may view text_ is copied before anything changes. The chunked and
 * keep-alive functions sit on top and edit comma-separated token lists through the same set() and
 * erase().
 */
#include "http/header_fields.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qel {

namespace http = boost::beast::http;
using boost::beast::iequals;
using std::string_view;

namespace {

// Returns a narrower view of the same characters, so nothing is copied; text made only of spaces
// and tabs becomes empty.
string_view trimBlanks(string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The tokens of a comma-separated list other than `dropped` and `alsoDropped`, joined with ", ".
std::string tokensWithout(string_view list, string_view dropped, string_view alsoDropped = {}) {
  std::string kept;
  for (const string_view token : http::token_list{list}) {
    if (iequals(token, dropped) || (!alsoDropped.empty() && iequals(token, alsoDropped))) continue;
    if (!kept.empty()) kept += ", ";
    kept.append(token.data(), token.size());
  }
  return kept;
}

}  // namespace

std::string_view HeaderFields::operator[](field name) const {
  const size_t i = indexOf(name, {});
  return i == entries_.size() ? string_view() : textAt(entries_[i].value);
}

std::string_view HeaderFields::operator[](string_view name) const {
  // string_to_field() gives field::unknown for a name Beast does not list, and only then does the
  // scan compare the text itself.
  const size_t i = indexOf(http::string_to_field(name), name);
  return i == entries_.size() ? string_view() : textAt(entries_[i].value);
}

HeaderFields::const_iterator HeaderFields::find(string_view name) const {
  return {this, indexOf(http::string_to_field(name), name)};
}

size_t HeaderFields::count(string_view name) const {
  return countOf(http::string_to_field(name), name);
}

void HeaderFields::insert(field name, string_view value) {
  add(name, http::to_string(name), value, /*grouped=*/true);
}

void HeaderFields::insert(string_view name, string_view value) {
  add(http::string_to_field(name), name, value, /*grouped=*/true);
}

void HeaderFields::insert(field name, string_view nameText, string_view value) {
  add(name, nameText, value, /*grouped=*/true);
}

void HeaderFields::append(field name, string_view nameText, string_view value) {
  add(name, nameText, value, /*grouped=*/false);
}

void HeaderFields::set(field name, string_view value) {
  if (owns(value)) return set(name, std::string(value));  // it may be erased first
  eraseAll(name, {});
  append(name, http::to_string(name), value);  // none of that name is left
}

void HeaderFields::set(string_view name, string_view value) {
  // Erasing shifts the bytes that these views point at, so both are copied first. The second call
  // gets strings outside text_, so it does not recurse again.
  if (owns(name) || owns(value)) {
    return set(std::string(name), std::string(value));
  }
  const field known = http::string_to_field(name);
  eraseAll(known, name);
  append(known, name, value);
}

size_t HeaderFields::erase(string_view name) {
  // eraseAll() goes on comparing with the name after it has already moved text, so a name viewed
  // from text_ must be copied.
  if (owns(name)) return erase(std::string(name));
  return eraseAll(http::string_to_field(name), name);
}

void HeaderFields::clear() {
  entries_.clear();
  // Only the method and the target or reason stay.
  const std::string method(get_method_impl());
  // Both pieces must be copied out before text_ is emptied, since keep() then writes over the same
  // storage from offset 0.
  const std::string targetOrReason(textAt(targetOrReason_));
  text_.clear();
  method_ = keep(method);
  targetOrReason_ = keep(targetOrReason);
}

// Only the last coding counts: "gzip, chunked" is chunked, "chunked, gzip" is not. Without the
// field, last stays empty and the answer is false.
bool HeaderFields::get_chunked_impl() const {
  string_view last;
  for (const string_view token : http::token_list{(*this)[field::transfer_encoding]}) {
    last = token;
  }
  return iequals(last, "chunked");
}

// The version is major times ten plus minor, so 11 is HTTP/1.1. Without a Connection field the
// version's default decides.
bool HeaderFields::get_keep_alive_impl(unsigned version) const {
  const size_t i = indexOf(field::connection, {});
  if (i == entries_.size()) return version >= 11;
  http::token_list tokens{textAt(entries_[i].value)};
  return version < 11 ? tokens.exists("keep-alive") : !tokens.exists("close");
}

void HeaderFields::set_chunked_impl(bool chunked) {
  const size_t i = indexOf(field::transfer_encoding, {});
  if (i == entries_.size()) {
    if (chunked) set(field::transfer_encoding, "chunked");
    return;
  }
  const std::string codings(textAt(entries_[i].value));
  if (chunked) {
    if (!get_chunked_impl()) set(field::transfer_encoding, codings + ", chunked");
    return;
  }
  // Only a final "chunked" is taken off.
  std::string kept;
  string_view last;
  for (const string_view token : http::token_list{codings}) {
    // Each token is written only once another follows it, so the loop ends with the final token
    // still held back in last. For "gzip, chunked", kept is "gzip" and last is "chunked".
    if (!last.empty()) {
      if (!kept.empty()) kept += ", ";
      kept.append(last.data(), last.size());
    }
    last = token;
  }
  if (!iequals(last, "chunked")) {
    if (!kept.empty()) kept += ", ";
    kept.append(last.data(), last.size());
  }
  // A lone "chunked" leaves nothing, and the field is then removed rather than kept with an empty
  // value.
  if (kept.empty()) {
    erase(field::transfer_encoding);
  } else {
    set(field::transfer_encoding, kept);
  }
}

void HeaderFields::set_content_length_impl(const boost::optional<std::uint64_t>& length) {
  if (!length) {
    erase(field::content_length);
  } else {
    set(field::content_length, std::to_string(*length));
  }
}

// An HTTP/1.1 connection stays open unless it says "close", an HTTP/1.0 one only when it says
// "keep-alive": the Connection field says only what differs from the version's default.
void HeaderFields::set_keep_alive_impl(unsigned version, bool keepAlive) {
  if (indexOf(field::connection, {}) == entries_.size()) {
    // Nearly every answer: only a default that does not hold needs saying.
    if (version < 11 && keepAlive) append(field::connection, "Connection", "keep-alive");
    if (version >= 11 && !keepAlive) append(field::connection, "Connection", "close");
    return;
  }
  const string_view now = (*this)[field::connection];
  std::string next;
  // Other tokens survive the change. For version 11 and keepAlive false, "keep-alive, Upgrade"
  // first becomes "Upgrade" and then "Upgrade, close".
  if (version < 11) {
    next = keepAlive ? tokensWithout(now, "close") : tokensWithout(now, "close", "keep-alive");
    if (keepAlive && !http::token_list{now}.exists("keep-alive")) {
      next += next.empty() ? "keep-alive" : ", keep-alive";
    }
  } else {
    next = keepAlive ? tokensWithout(now, "close", "keep-alive") : tokensWithout(now, "keep-alive");
    if (!keepAlive && !http::token_list{now}.exists("close")) {
      next += next.empty() ? "close" : ", close";
    }
  }
  if (next.empty()) {
    erase(field::connection);
  } else {
    set(field::connection, next);
  }
}

// For a known name the text is ignored, which is why callers may pass {} with it.
bool HeaderFields::matches(const Entry& e, field name, string_view nameText) const {
  if (name != field::unknown) return e.name == name;
  return e.name == field::unknown && iequals(textAt(e.nameText), nameText);
}

size_t HeaderFields::indexOf(field name, string_view nameText) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (matches(entries_[i], name, nameText)) return i;
  }
  // The entry count means not found; it equals the index of end(), so find() can pass it on
  // unchanged.
  return entries_.size();
}

size_t HeaderFields::countOf(field name, string_view nameText) const {
  size_t n = 0;
  for (const Entry& e : entries_) n += matches(e, name, nameText) ? 1 : 0;
  return n;
}

size_t HeaderFields::eraseAll(field name, string_view nameText) {
  size_t erased = 0;
  // Walks from the back, so removing entry i does not shift the entries still to be visited.
  for (size_t i = entries_.size(); i-- > 0;) {
    if (!matches(entries_[i], name, nameText)) continue;
    // The value lies after the name: dropping it first leaves the name where it is.
    dropText(entries_[i].value);
    dropText(entries_[i].nameText);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    ++erased;
  }
  return erased;
}

void HeaderFields::add(field name, string_view nameText, string_view value, bool grouped) {
  // Either may be a view of this container's own text, which growing it may move.
  if (owns(nameText) || owns(value)) {
    return add(name, std::string(nameText), std::string(value), grouped);
  }
  // Braced initializers run left to right, so the name is stored before the value; eraseAll()
  // relies on that order.
  const Entry e{name, keep(nameText), keep(trimBlanks(value))};
  // Fields of one name stay together: a repeated one goes after the last of its name.
  for (size_t i = entries_.size(); grouped && i-- > 0;) {
    if (matches(entries_[i], name, nameText)) {
      entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1, e);
      return;
    }
  }
  entries_.push_back(e);
}

// Checks only where the view starts, which is enough for a view taken from one stored piece.
bool HeaderFields::owns(string_view text) const {
  return text_.data() <= text.data() && text.data() < text_.data() + text_.size();
}

// The text must not lie in text_, because the resize may reallocate it before the copy. With text_
// empty, keeping "Host" gives {0, 4} and then "abc" gives {4, 3}.
HeaderFields::Span HeaderFields::keep(string_view text) {
  // Offsets are 32 bits wide. Subtracting from the maximum, instead of adding the two sizes, keeps
  // the check itself from overflowing.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) {
    throw std::length_error("header fields too large");
  }
  const Span span{static_cast<std::uint32_t>(text_.size()),
                  static_cast<std::uint32_t>(text.size())};
  // default_init leaves the new bytes unset, since the memcpy fills them at once.
  text_.resize(text_.size() + text.size(), boost::container::default_init);
  if (!text.empty()) std::memcpy(text_.data() + span.at, text.data(), text.size());
  return span;
}

void HeaderFields::replaceText(Span& span, string_view text) {
  const std::string kept(text);  // it may be a view of the text replaced
  dropText(span);
  span = keep(kept);
}

// Takes a piece out of text_ and moves every later piece down to match.
void HeaderFields::dropText(Span span) {
  if (span.size == 0) return;
  text_.erase(text_.begin() + span.at, text_.begin() + span.at + span.size);
  // Dropping {4, 3} moves a piece at 7 down to 4. Every span into text_ has to be adjusted here,
  // so a new Span member would need its own moveDown call.
  const auto moveDown = [&span](Span& s) {
    if (s.at > span.at) s.at -= span.size;
  };
  for (Entry& e : entries_) {
    moveDown(e.nameText);
    moveDown(e.value);
  }
  moveDown(method_);
  moveDown(targetOrReason_);
}

}  // namespace qel
