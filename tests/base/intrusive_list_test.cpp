#include "base/intrusive_list.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

struct Item : IntrusiveListNode<Item> {
  explicit Item(char n) : name(n) {}
  char name;
};

std::string names(const IntrusiveList<Item>& list) {
  std::string out;
  for (const Item& item : list) out += item.name;
  return out;
}

TEST(IntrusiveListTest, KeepsLinkingOrderThroughUnlinksAnywhere) {
  struct Case {
    const char* unlink;  // the items unlinked, in turn, from a list of "abcd"
    const char* left;
  } cases[] = {
      {"", "abcd"}, {"a", "bcd"}, {"d", "abc"}, {"b", "acd"},  {"bc", "ad"},
      {"ad", "bc"}, {"abcd", ""}, {"dcba", ""}, {"aa", "bcd"},  // unlinking twice changes nothing
                                                                // the second time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unlink);
    Item items[] = {Item('a'), Item('b'), Item('c'), Item('d')};
    IntrusiveList<Item> list;
    for (Item& item : items) list.push_back(item);
    for (const char* n = c.unlink; *n != '\0'; ++n) list.erase(items[*n - 'a']);
    EXPECT_EQ(names(list), c.left);
    EXPECT_EQ(list.size(), std::string(c.left).size());
    EXPECT_EQ(list.empty(), *c.left == '\0');
  }
}

TEST(IntrusiveListTest, AnUnlinkedItemCanBeLinkedAgainAtTheEnd) {
  Item a('a'), b('b'), c('c');
  IntrusiveList<Item> list;
  list.push_back(a);
  list.push_back(b);
  list.push_back(c);
  list.erase(a);
  list.push_back(a);
  list.erase(c);
  EXPECT_EQ(names(list), "ba");
  list.erase(b);
  list.erase(a);
  list.push_back(c);
  EXPECT_EQ(names(list), "c");
  EXPECT_EQ(list.size(), 1u);
}

// Items inserted in any order come out sorted, the equal ones in the order they came.
TEST(IntrusiveListTest, InsertingFromTheBackKeepsTheListInOrder) {
  struct Case {
    const char* inserted;  // the items, in the order inserted, compared by letter
    const char* listed;
  } cases[] = {
      {"abcd", "abcd"}, {"dcba", "abcd"}, {"acbd", "abcd"}, {"bdac", "abcd"}, {"", ""},
  };
  const auto goesBefore = [](const Item& item, const Item& other) {
    return item.name < other.name;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inserted);
    Item items[] = {Item('a'), Item('b'), Item('c'), Item('d')};
    IntrusiveList<Item> list;
    for (const char* n = c.inserted; *n != '\0'; ++n)
      list.insertFromBack(items[*n - 'a'], goesBefore);
    EXPECT_EQ(names(list), c.listed);
    EXPECT_EQ(list.front(), *c.inserted == '\0' ? nullptr : &items[0]);
  }
  // Equal items keep their order of arrival, and unlink as any other.
  Item first('x'), second('x'), early('a');
  IntrusiveList<Item> list;
  list.insertFromBack(first, goesBefore);
  list.insertFromBack(second, goesBefore);
  list.insertFromBack(early, goesBefore);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.front(), &early);
  list.erase(early);
  EXPECT_EQ(list.front(), &first);
  list.erase(first);
  EXPECT_EQ(list.front(), &second);
}

}  // namespace
}  // namespace qel
