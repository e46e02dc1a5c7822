#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace motrek::verify {

// One way the target differs from what the old databases give: where (the old table and old
// id with the target row; for an attachment its storage id with the old table and id; for a
// row the target held before the import the target table and id), the column, and what was
// expected and found. `code` names the kind of difference and never changes: the JSON
// report's readers match on it.
struct Difference {
  std::string code{};
  std::string where{};
  std::string column{};
  std::string expected{};
  std::string found{};
};

// The line a difference prints: "<where>: <column>: ожидалось <expected>, найдено <found>";
// "<where>" alone for what could not be verified.
std::string DifferenceLine(const Difference& d);

// How many items of one table (an old table copied, the attachments of one old table, the
// rows the target held before) were compared, and how many of them agreed in everything.
struct Tally {
  std::string name{};
  int64_t agreed = 0;
  int64_t total = 0;
};

// Everything a verification found. The differences are kept up to kKept; beyond that they
// are counted only, so that a target damaged throughout costs no more memory than one
// damaged in a few places.
class Findings {
 public:
  static constexpr size_t kKept = 100000;

  void Add(Difference d);
  // The tally named `name`, made empty at its first use; tallies keep the order they began.
  Tally& Of(const std::string& name);
  // What could not be verified (a database unreadable without writing beside it, a table
  // missing): a difference of its own, "unverified", so that no verdict passes over it.
  void Unverified(std::string text) { Add({.code = "unverified", .where = std::move(text)}); }

  int64_t count() const { return count_; }
  const std::vector<Difference>& differences() const { return differences_; }
  const std::deque<Tally>& tallies() const { return tallies_; }

 private:
  int64_t count_ = 0;
  std::vector<Difference> differences_;
  std::deque<Tally> tallies_;
};

}  // namespace motrek::verify
