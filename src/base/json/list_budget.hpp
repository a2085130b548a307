#pragma once

// A list written whole into a reply grows with the table it lists, while a reply has a bound that
// its readers take. Such a list is cut to a budget in bytes: its entries are kept in their order
// while their texts fit, the first one that does not ends the list, and the number of entries
// left out is written beside it, so that no list is cut silently. The lists of one reply share
// one budget. Keeping costs one pass over the entries kept; the rest are counted, never looked at.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace halvex::json {

// The bytes that the lists of one reply may still take.
class ListBudget {
 public:
  explicit ListBudget(std::size_t bytes) : left_(bytes) {}

  std::size_t left() const { return left_; }
  // Takes `bytes` when they fit what is left; false, taking nothing, when they do not.
  bool take(std::size_t bytes);

 private:
  std::size_t left_;
};

// One list on its way into a reply under a budget.
class ListCut {
 public:
  explicit ListCut(ListBudget& budget) : budget_(&budget) {}

  // Whether the next entry, `bytes` long as written, is kept (its separator is counted with it).
  // Once one is not, every later one is left out as well, however small: the entries kept are
  // always the first ones of the list's order.
  bool keep(std::size_t bytes);
  // keep() for an entry as long as its compact JSON text.
  bool keep(const boost::json::value& entry);
  // Counts `entries` more as left out without looking at them: the rest of a table once its list
  // has ended.
  void leave_out(std::size_t entries);

  bool ended() const { return ended_; }
  std::size_t omitted() const { return omitted_; }

 private:
  ListBudget* budget_;
  std::size_t omitted_ = 0;
  bool ended_ = false;
};

// The rows `make(item)` of `items`, in their order, as long as `cut` keeps them: the rest are
// counted as left out, never made.
template <class Items, class Make>
boost::json::array cut_rows(const Items& items, ListCut& cut, Make&& make) {
  boost::json::array rows;
  const std::size_t count = std::size(items);
  std::size_t made = 0;
  for (const auto& item : items) {
    boost::json::value row = make(item);
    ++made;
    if (!cut.keep(row)) {
      cut.leave_out(count - made);
      break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The length of the compact JSON text of `value` (the same with its keys sorted or not).
std::size_t text_length(const boost::json::value& value);

// Keeps the first entries of `list` that fit `budget` and drops the others: how many it dropped.
std::size_t cut_list(boost::json::array& list, ListBudget& budget);

// The marker of a cut list, written into the object that holds the list as `name`:
// "{name}_truncated": true and "{name}_omitted": the entries left out. Nothing when none were.
void mark_cut(boost::json::object& object, std::string_view name, std::size_t omitted);

// `list` as the member `name` of `object`, cut to `budget`, with its marker.
void put_cut_list(boost::json::object& object, std::string_view name, boost::json::array list,
                  ListBudget& budget);

}  // namespace halvex::json
