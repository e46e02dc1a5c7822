/*
 * Collects differences and per-table tallies while a verification runs, and words a difference as
 * one line of text.
 */
#include "cmd/motrek/verify/findings.h"

namespace motrek::verify {

std::string DifferenceLine(const Difference& d) {
  if (d.expected.empty() && d.found.empty()) return d.where;
  std::string line = d.where + ": ";
  if (!d.column.empty()) line += d.column + ": ";
  return line + "ожидалось " + d.expected + ", найдено " + d.found;
}

void Findings::Add(Difference d) {
  ++count_;
  if (differences_.size() < kKept) differences_.push_back(std::move(d));
}

Tally& Findings::Of(const std::string& name) {
  for (Tally& t : tallies_) {
    if (t.name == name) return t;
  }
  // Appending to a deque leaves references to earlier tallies valid, so a caller can hold one
  // while others are begun.
  tallies_.push_back({.name = name});
  return tallies_.back();
}

}  // namespace motrek::verify
