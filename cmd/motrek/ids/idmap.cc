#include "cmd/motrek/ids/idmap.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace motrek {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Numbers written out in one go when ForEach sorts their texts: 2 MB with their sort keys.
constexpr int64_t kBucket = 1 << 16;

// The value of a key that is a non-negative number written the way SQLite writes an
// integer: digits only, no leading zero, within 64 bits. Other keys ("007", "-3", "x") stay
// texts, so the map gives back exactly the text it was given.
std::optional<int64_t> plainNumber(std::string_view text) {
  if (text.empty() || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  if (text[0] < '0' || text[0] > '9') return std::nullopt;  // from_chars takes a minus sign
  return value;
}

std::string_view decimal(int64_t value, char (&buf)[24]) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return {buf, static_cast<size_t>(end - buf)};
}

int digits(int64_t value) {
  int n = 1;
  for (; value >= 10; value /= 10) ++n;
  return n;
}

// Orders non-negative numbers as their decimal texts compare: the digits aligned to the
// left of nineteen places, then the shorter text (a prefix of the other) first.
struct TextOrder {
  uint64_t aligned;
  int length;
  bool operator<(const TextOrder& other) const {
    return aligned != other.aligned ? aligned < other.aligned : length < other.length;
  }
};

TextOrder textOrder(int64_t value) {
  int length = digits(value);
  auto aligned = static_cast<uint64_t>(value);
  for (int i = length; i < 19; ++i) aligned *= 10;
  return {aligned, length};
}

}  // namespace

IdMap::IdMap(std::initializer_list<std::pair<const std::string, int64_t>> entries) {
  SetAll({entries.begin(), entries.end()});
}

IdMap::IdMap(const std::map<std::string, int64_t>& entries) {
  SetAll({entries.begin(), entries.end()});
}

void IdMap::clear() {
  runs_.clear();
  run_total_ = 0;
  others_.clear();
}

std::vector<IdMap::Run>::const_iterator IdMap::findRun(int64_t old_id) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), old_id,
                             [](int64_t id, const Run& run) { return id < run.old_id; });
  if (it == runs_.begin()) return runs_.end();
  --it;
  return old_id - it->old_id < it->count ? it : runs_.end();
}

void IdMap::Set(std::string_view old_id, int64_t new_id) {
  if (std::optional<int64_t> number = plainNumber(old_id)) {
    setNumber(*number, old_id, new_id);
  } else if (auto it = others_.find(old_id); it != others_.end()) {
    it->second = new_id;
  } else {
    others_.emplace(old_id, new_id);
  }
}

void IdMap::SetNumber(int64_t old_id, int64_t new_id) {
  char buf[24];
  std::string_view text = decimal(old_id, buf);
  if (old_id < 0) {
    Set(text, new_id);  // runs hold non-negative numbers only
  } else {
    setNumber(old_id, text, new_id);
  }
}

void IdMap::setNumber(int64_t old_id, std::string_view text, int64_t new_id) {
  if (!others_.empty()) {
    if (auto it = others_.find(text); it != others_.end()) {
      it->second = new_id;
      return;
    }
  }
  if (runs_.empty() ||
      (old_id >= runs_.back().old_id && old_id - runs_.back().old_id >= runs_.back().count)) {
    // The usual case: the next old row, beyond every run.
    ++run_total_;
    if (!runs_.empty()) {
      Run& last = runs_.back();
      int64_t next_new = 0;
      if (old_id - last.old_id == last.count &&
          !__builtin_add_overflow(last.new_id, last.count, &next_new) && next_new == new_id) {
        ++last.count;
        return;
      }
    }
    runs_.push_back({old_id, new_id, 1});
    return;
  }
  auto found = findRun(old_id);
  if (found == runs_.end()) {
    others_.emplace(text, new_id);
    return;
  }
  int64_t offset = old_id - found->old_id;
  if (found->new_id + offset == new_id) return;
  // A key given again with another value: it leaves its run and is kept on its own.
  auto it = runs_.begin() + (found - runs_.begin());
  int64_t after = it->count - offset - 1;  // numbers of the run beyond old_id
  int64_t new_at = it->new_id + offset;
  it->count = offset;
  if (it->count == 0) {
    it = runs_.erase(it);
  } else {
    ++it;
  }
  if (after > 0) runs_.insert(it, Run{old_id + 1, new_at + 1, after});
  --run_total_;
  others_.emplace(text, new_id);
}

void IdMap::SetAll(std::vector<std::pair<std::string, int64_t>> entries) {
  // Numbers in ascending order become runs; the order among equal keys is kept, so the
  // last of them wins as with one Set after another.
  std::vector<std::pair<int64_t, size_t>> numbers;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (std::optional<int64_t> number = plainNumber(entries[i].first)) {
      numbers.emplace_back(*number, i);
    } else {
      Set(entries[i].first, entries[i].second);
    }
  }
  std::stable_sort(numbers.begin(), numbers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [number, index] : numbers) {
    setNumber(number, entries[index].first, entries[index].second);
  }
}

std::optional<int64_t> IdMap::Find(std::string_view old_id) const {
  if (std::optional<int64_t> number = plainNumber(old_id)) {
    if (auto run = findRun(*number); run != runs_.end()) {
      return run->new_id + (*number - run->old_id);
    }
  }
  if (others_.empty()) return std::nullopt;
  auto it = others_.find(old_id);
  if (it == others_.end()) return std::nullopt;
  return it->second;
}

std::optional<int64_t> IdMap::Find(int64_t old_id) const {
  if (old_id >= 0) {
    if (auto run = findRun(old_id); run != runs_.end()) {
      return run->new_id + (old_id - run->old_id);
    }
  }
  if (others_.empty()) return std::nullopt;
  char buf[24];
  auto it = others_.find(decimal(old_id, buf));
  if (it == others_.end()) return std::nullopt;
  return it->second;
}

void IdMap::forEachWithPrefix(int64_t prefix, const std::vector<int64_t>& before,
                              const std::function<void(int64_t, int64_t)>& fn) const {
  // How many numbers of the runs are at most `x`.
  auto countUpTo = [&](int64_t x) -> int64_t {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), x,
                               [](int64_t id, const Run& run) { return id < run.old_id; });
    if (it == runs_.begin()) return 0;
    size_t i = static_cast<size_t>(it - runs_.begin()) - 1;
    int64_t beyond_start = x - runs_[i].old_id;  // x + 1 may not exist
    return before[i] + (beyond_start >= runs_[i].count ? runs_[i].count : beyond_start + 1);
  };
  // The numbers starting with the digits of `prefix` are the ranges prefix * 10^k ..
  // (prefix + 1) * 10^k - 1, one for each length.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (__int128 scale = 1; static_cast<__int128>(prefix) * scale <= kMax; scale *= 10) {
    __int128 lo = static_cast<__int128>(prefix) * scale;
    __int128 hi = std::min<__int128>(lo + scale - 1, kMax);
    ranges.emplace_back(static_cast<int64_t>(lo), static_cast<int64_t>(hi));
  }
  int64_t count = 0;
  for (const auto& [lo, hi] : ranges) count += countUpTo(hi) - countUpTo(lo - 1);
  if (count == 0) return;
  if (count > kBucket) {
    // Too many to sort at once: the prefix itself, then each longer prefix in turn.
    if (auto run = findRun(prefix); run != runs_.end()) {
      fn(prefix, run->new_id + (prefix - run->old_id));
    }
    for (int digit = 0; digit <= 9; ++digit) {
      if (prefix > (kMax - digit) / 10) break;
      forEachWithPrefix(prefix * 10 + digit, before, fn);
    }
    return;
  }
  std::vector<std::pair<TextOrder, std::pair<int64_t, int64_t>>> found;
  found.reserve(static_cast<size_t>(count));
  for (const auto& [lo, hi] : ranges) {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), lo,
                               [](int64_t id, const Run& run) { return id < run.old_id; });
    if (it != runs_.begin() && lo - (it - 1)->old_id < (it - 1)->count) --it;
    for (; it != runs_.end() && it->old_id <= hi; ++it) {
      int64_t from = std::max(lo, it->old_id);
      int64_t to = std::min(hi, it->old_id + (it->count - 1));
      for (int64_t id = from; id <= to; ++id) {
        found.push_back({textOrder(id), {id, it->new_id + (id - it->old_id)}});
        if (id == to) break;  // `to` may be the largest number
      }
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, entry] : found) fn(entry.first, entry.second);
}

void IdMap::ForEach(const std::function<void(std::string_view, int64_t)>& fn) const {
  auto other = others_.begin();
  char buf[24];
  auto emit = [&](int64_t old_id, int64_t new_id) {
    std::string_view text = decimal(old_id, buf);
    for (; other != others_.end() && std::string_view(other->first) < text; ++other) {
      fn(other->first, other->second);
    }
    fn(text, new_id);
  };
  std::vector<int64_t> before(runs_.size());
  int64_t total = 0;
  for (size_t i = 0; i < runs_.size(); ++i) {
    before[i] = total;
    total += runs_[i].count;
  }
  if (auto zero = findRun(0); zero != runs_.end()) emit(0, zero->new_id);
  for (int64_t first = 1; first <= 9; ++first) forEachWithPrefix(first, before, emit);
  for (; other != others_.end(); ++other) fn(other->first, other->second);
}

std::map<std::string, int64_t> IdMap::ToMap() const {
  std::map<std::string, int64_t> map;
  ForEach([&](std::string_view old_id, int64_t new_id) {
    map.emplace_hint(map.end(), old_id, new_id);
  });
  return map;
}

std::ostream& operator<<(std::ostream& out, const IdMap& map) {
  out << '{';
  const char* separator = "";
  map.ForEach([&](std::string_view old_id, int64_t new_id) {
    out << separator << '"' << old_id << "\": " << new_id;
    separator = ", ";
  });
  return out << '}';
}

}  // namespace motrek
