#include "base/json/list_budget.hpp"

#include "base/json/write.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace halvex::json {

bool ListBudget::take(std::size_t bytes) {
  if (bytes > left_) return false;
  left_ -= bytes;
  return true;
}

bool ListCut::keep(std::size_t bytes) {
  // The separator before the entry, or the list's bracket for its first one.
  if (!ended_ && budget_->take(bytes + 1)) return true;
  ended_ = true;
  ++omitted_;
  return false;
}

bool ListCut::keep(const boost::json::value& entry) {
  if (ended_) return keep(std::size_t{0});
  return keep(text_length(entry));
}

void ListCut::leave_out(std::size_t entries) {
  if (entries == 0) return;
  ended_ = true;
  omitted_ += entries;
}

std::size_t text_length(const boost::json::value& value) {
  // One scratch text per thread: measuring an entry allocates nothing once it has grown, and a
  // large entry's room is given back rather than kept.
  thread_local std::string scratch;
  constexpr std::size_t kKeptBytes = 64 * 1024;
  scratch.clear();
  write(scratch, value);
  const std::size_t length = scratch.size();
  if (scratch.capacity() > kKeptBytes) std::string().swap(scratch);
  return length;
}

std::size_t cut_list(boost::json::array& list, ListBudget& budget) {
  ListCut cut(budget);
  std::size_t kept = 0;
  while (kept < list.size() && cut.keep(list[kept])) ++kept;
  const std::size_t dropped = list.size() - kept;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  return dropped;
}

void mark_cut(boost::json::object& object, std::string_view name, std::size_t omitted) {
  if (omitted == 0) return;
  object[fmt::format("{}_truncated", name)] = true;
  object[fmt::format("{}_omitted", name)] = static_cast<std::uint64_t>(omitted);
}

void put_cut_list(boost::json::object& object, std::string_view name, boost::json::array list,
                  ListBudget& budget) {
  const std::size_t omitted = cut_list(list, budget);
  object[name] = std::move(list);
  mark_cut(object, name, omitted);
}

}  // namespace halvex::json
