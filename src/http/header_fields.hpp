// The header fields of one request or answer, with its method, target or reason: what Beast's
// message type keeps in its fields container, kept flat.
//
// Why not Beast's own container: it allocates every field, and the request line's parts, on the
// heap and files them in a tree ordered by case-insensitive name, which costs several full
// compares per field (the cross-origin names share their first 21 characters). A request or answer
// here has a handful of short fields, so they are kept in the order they were added, in storage
// inside the message that grows to the heap only for a large head, and found by a scan that
// compares the known field number before any text.
//
// The behaviour is Beast's: values are kept with surrounding blanks trimmed; set() replaces every
// field of that name with one at the end; a name is matched without regard to case; the
// connection, length and transfer-coding rules of beast::http::message work unchanged. Unlike
// Beast's, a view of a name or value stays valid only until the fields next change, as with a
// string: copy what must outlive a change.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace qel {

class HeaderFields {
 public:
  using field = boost::beast::http::field;
  using string_view = std::string_view;

  // One field as the iteration shows it.
  class Field {
   public:
    Field(field name, string_view nameText, string_view value)
        : name_(name), nameText_(nameText), value_(value) {}
    field name() const { return name_; }
    string_view name_string() const { return nameText_; }
    string_view value() const { return value_; }

   private:
    field name_;
    string_view nameText_;
    string_view value_;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using reference = Field;
    struct pointer {
      Field field;
      const Field* operator->() const { return &field; }
    };

    const_iterator() = default;
    const_iterator(const HeaderFields* owner, size_t index) : owner_(owner), index_(index) {}
    Field operator*() const { return owner_->fieldAt(index_); }
    pointer operator->() const { return {owner_->fieldAt(index_)}; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

   private:
    friend class HeaderFields;
    const HeaderFields* owner_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Field;

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // The value of the first field of that name; empty when there is none.
  string_view operator[](field name) const;
  string_view operator[](string_view name) const;
  const_iterator find(field name) const { return {this, indexOf(name, {})}; }
  const_iterator find(string_view name) const;
  size_t count(field name) const { return countOf(name, {}); }
  size_t count(string_view name) const;

  // Adds a field; one whose name is there already goes after the last field of that name.
  void insert(field name, string_view value);
  void insert(string_view name, string_view value);
  void insert(field name, string_view nameText, string_view value);
  // Adds a field after all the others: for a parser, which keeps the fields in the order they
  // arrived. Unlike insert(), which looks for the fields of the same name, it costs the same
  // however many fields a hostile head brings.
  void append(field name, string_view nameText, string_view value);
  // Replaces every field of that name with one at the end.
  void set(field name, string_view value);
  void set(string_view name, string_view value);
  // Removes every field of that name and answers how many there were.
  size_t erase(field name) { return eraseAll(name, {}); }
  size_t erase(string_view name);
  // Removes every field (not the method, target or reason).
  void clear();

 protected:
  // What beast::http::header asks of its fields container.
  string_view get_method_impl() const { return textAt(method_); }
  string_view get_target_impl() const { return textAt(targetOrReason_); }
  string_view get_reason_impl() const { return textAt(targetOrReason_); }
  bool get_chunked_impl() const;
  bool get_keep_alive_impl(unsigned version) const;
  bool has_content_length_impl() const { return count(field::content_length) > 0; }
  void set_method_impl(string_view text) { replaceText(method_, text); }
  void set_target_impl(string_view text) { replaceText(targetOrReason_, text); }
  void set_reason_impl(string_view text) { replaceText(targetOrReason_, text); }
  void set_chunked_impl(bool chunked);
  void set_content_length_impl(const boost::optional<std::uint64_t>& length);
  void set_keep_alive_impl(unsigned version, bool keepAlive);

 private:
  // Where a piece of text_ starts and how long it is.
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  struct Entry {
    field name;
    Span nameText;
    Span value;
  };

  string_view textAt(Span span) const { return {text_.data() + span.at, span.size}; }
  Field fieldAt(size_t index) const {
    const Entry& e = entries_[index];
    return {e.name, textAt(e.nameText), textAt(e.value)};
  }
  // Fields are matched by number when the name is a known one, else by text.
  bool matches(const Entry& e, field name, string_view nameText) const;
  size_t indexOf(field name, string_view nameText) const;
  size_t countOf(field name, string_view nameText) const;
  size_t eraseAll(field name, string_view nameText);
  void add(field name, string_view nameText, string_view value, bool grouped);
  // Whether `text` is a view of this container's own text.
  bool owns(string_view text) const;
  Span keep(string_view text);
  void replaceText(Span& span, string_view text);
  void dropText(Span span);

  // Most heads fit: a request's Host and a few more, an answer's half-dozen fields.
  boost::container::small_vector<Entry, 8> entries_;
  boost::container::small_vector<char, 256> text_;
  Span method_;
  Span targetOrReason_;
};

}  // namespace qel
