// A doubly linked list of objects that carry their own links: linking and unlinking take constant
// time and allocate nothing, where a list of pointers allocates a node per object.
//
// An object is in at most one list of a given tag at a time, and unlinks itself before it goes.
// The list neither owns its objects nor guards itself: whoever keeps it locks it.
#pragma once

#include <cstddef>
#include <iterator>

namespace qel {

template <class T, class Tag>
class IntrusiveList;

// The links an object of a list carries; `Tag` tells the lists of one object apart.
template <class Tag>
class IntrusiveListNode {
 public:
  IntrusiveListNode() = default;
  IntrusiveListNode(const IntrusiveListNode&) = delete;
  IntrusiveListNode& operator=(const IntrusiveListNode&) = delete;

 private:
  template <class T, class U>
  friend class IntrusiveList;
  IntrusiveListNode* prev_ = nullptr;
  IntrusiveListNode* next_ = nullptr;
  bool linked_ = false;
};

// `T` derives from IntrusiveListNode<Tag>.
template <class T, class Tag = T>
class IntrusiveList {
  using Node = IntrusiveListNode<Tag>;

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    explicit iterator(Node* at = nullptr) : at_(at) {}
    T& operator*() const { return static_cast<T&>(*at_); }
    T* operator->() const { return &**this; }
    iterator& operator++() {
      at_ = at_->next_;
      return *this;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    Node* at_;
  };

  IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  iterator begin() const { return iterator(head_); }
  iterator end() const { return iterator(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The first item; null when there is none.
  T* front() const { return head_ != nullptr ? &static_cast<T&>(*head_) : nullptr; }

  // Links `item`, which is in no list of this tag, after the others.
  void push_back(T& item) {
    Node& node = item;
    node.prev_ = tail_;
    node.next_ = nullptr;
    (tail_ != nullptr ? tail_->next_ : head_) = &node;
    tail_ = &node;
    node.linked_ = true;
    ++size_;
  }

  // Links `item` after the last item it does not go before (`goesBefore(item, other)`), looking
  // from the end: a list kept in order by that test stays so, and an item that belongs at the end
  // (nearly every one, where items arrive in order) costs one comparison.
  template <class GoesBefore>
  void insertFromBack(T& item, GoesBefore goesBefore) {
    Node* after = tail_;
    while (after != nullptr && goesBefore(item, static_cast<T&>(*after))) after = after->prev_;
    Node& node = item;
    node.prev_ = after;
    node.next_ = after != nullptr ? after->next_ : head_;
    (node.next_ != nullptr ? node.next_->prev_ : tail_) = &node;
    (after != nullptr ? after->next_ : head_) = &node;
    node.linked_ = true;
    ++size_;
  }

  // Unlinks `item` from this list; nothing when it is not linked.
  void erase(T& item) {
    Node& node = item;
    if (!node.linked_) return;
    (node.prev_ != nullptr ? node.prev_->next_ : head_) = node.next_;
    (node.next_ != nullptr ? node.next_->prev_ : tail_) = node.prev_;
    node.prev_ = node.next_ = nullptr;
    node.linked_ = false;
    --size_;
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qel
