#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace motrek {

// Old identifiers, as the texts read from an old table, to new ones: a map with the
// behaviour of std::map<std::string, int64_t>, kept in little memory. A table copy reads the
// old rows in identifier order and the target numbers its new rows upward, so the
// correspondence is made of runs where both sides go up by one; each run is three numbers
// however long it is, and a fleet's million journal rows cost a few bytes per deleted old
// row instead of some eighty per row. Keys that are not plain decimal numbers, or that come
// out of order, are kept one by one.
class IdMap {
 public:
  IdMap() = default;
  IdMap(std::initializer_list<std::pair<const std::string, int64_t>> entries);
  IdMap(const std::map<std::string, int64_t>& entries);  // NOLINT: converts like a map

  // Sets the new identifier of `old_id`, replacing an earlier one.
  void Set(std::string_view old_id, int64_t new_id);
  // Set of the number's decimal text; fastest for non-negative numbers in ascending order.
  void SetNumber(int64_t old_id, int64_t new_id);
  // Sets many at once, in any order; later pairs replace earlier ones of the same key.
  void SetAll(std::vector<std::pair<std::string, int64_t>> entries);

  std::optional<int64_t> Find(std::string_view old_id) const;
  // The same as Find of the integer's decimal text, without making the text.
  std::optional<int64_t> Find(int64_t old_id) const;
  bool Contains(std::string_view old_id) const { return Find(old_id).has_value(); }

  size_t size() const { return run_total_ + others_.size(); }
  bool empty() const { return size() == 0; }
  void clear();

  // Calls `fn` with every old identifier and its new one, in byte order of the old
  // identifiers' texts ("10" before "9"), as a std::map of texts iterates.
  void ForEach(const std::function<void(std::string_view, int64_t)>& fn) const;

  std::map<std::string, int64_t> ToMap() const;
  bool operator==(const IdMap& other) const { return ToMap() == other.ToMap(); }

 private:
  // Old identifiers old_id .. old_id + count - 1 to new_id .. new_id + count - 1.
  struct Run {
    int64_t old_id;
    int64_t new_id;
    int64_t count;
  };

  // The run holding `old_id`, or runs_.end().
  std::vector<Run>::const_iterator findRun(int64_t old_id) const;
  void setNumber(int64_t old_id, std::string_view text, int64_t new_id);
  // Every number in runs_ whose decimal text starts with the digits of `prefix`, in byte
  // order of the texts.
  void forEachWithPrefix(int64_t prefix, const std::vector<int64_t>& before,
                         const std::function<void(int64_t, int64_t)>& fn) const;

  std::vector<Run> runs_;  // ascending and disjoint; non-negative old identifiers only
  size_t run_total_ = 0;
  // The keys that are in no run; never one that a run holds.
  std::map<std::string, int64_t, std::less<>> others_;
};

std::ostream& operator<<(std::ostream& out, const IdMap& map);

}  // namespace motrek
