/*
 * Holds IdMap to the behaviour of a std::map of texts. Each case is a list of pairs that
 * expectSameAsMap applies in order to both containers, then it compares size, iteration order, the
 * result of a bulk SetAll, and lookups by text and by number. The lists centre on what decides
 * between a run and a single key: gaps, disorder, repeated keys, texts that are not plain numbers
 * and the 64-bit limits.
 */
#include "cmd/motrek/ids/idmap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace motrek {
namespace {

// Applies `sets` to an IdMap and to a std::map of texts, and checks that the two agree on
// every key set and on neighbours that were not, and iterate alike.
void expectSameAsMap(const std::vector<std::pair<std::string, int64_t>>& sets) {
  IdMap map;
  std::map<std::string, int64_t> expected;
  for (const auto& [old_id, new_id] : sets) {
    map.Set(old_id, new_id);
    expected[old_id] = new_id;
  }
  EXPECT_EQ(map.size(), expected.size());
  std::vector<std::pair<std::string, int64_t>> in_order;
  map.ForEach(
      [&](std::string_view old_id, int64_t new_id) { in_order.emplace_back(old_id, new_id); });
  const std::vector<std::pair<std::string, int64_t>> want(expected.begin(), expected.end());
  EXPECT_TRUE(in_order == want);

  // SetAll gets the repeats too and must let the last one win: "50" goes from 50 to 7 to 8 in the
  // repeated-key case and ends at 8.
  IdMap all_at_once;
  all_at_once.SetAll(sets);
  EXPECT_TRUE(all_at_once.ToMap() == expected);

  for (const auto& [old_id, new_id] : sets) {
    // For "7" these are "7", "70", "07" and "-7". A neighbour may itself be a key of the case, so
    // the reference map decides what is wanted.
    for (const std::string& key : {old_id, old_id + "0", "0" + old_id, "-" + old_id}) {
      auto it = expected.find(key);
      std::optional<int64_t> want =
          it == expected.end() ? std::nullopt : std::optional<int64_t>(it->second);
      ASSERT_EQ(map.Find(key), want) << key;
      char* end = nullptr;
      long long number = std::strtoll(key.c_str(), &end, 10);
      // The numeric Find is comparable only when the text is exactly what the number prints as.
      // "07" parses to 7 and is left out; "9223372036854775808" saturates to the maximum, prints
      // differently and is left out too.
      if (!key.empty() && *end == '\0' && std::to_string(number) == key) {
        ASSERT_EQ(map.Find(static_cast<int64_t>(number)), want) << key;
      }
    }
  }
}

std::vector<std::pair<std::string, int64_t>> run(int64_t from, int64_t count, int64_t new_from) {
  std::vector<std::pair<std::string, int64_t>> sets;
  for (int64_t i = 0; i < count; ++i) sets.emplace_back(std::to_string(from + i), new_from + i);
  return sets;
}

TEST(IdMap, BehavesAsAMapOfTexts) {
  auto joined = [](std::vector<std::vector<std::pair<std::string, int64_t>>> parts) {
    std::vector<std::pair<std::string, int64_t>> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  std::mt19937_64 random(7);
  std::vector<std::pair<std::string, int64_t>> gaps;
  // Old identifiers advance by 1 to 4 while new ones advance by 1, so a run ends wherever the step
  // is above 1.
  for (int64_t old_id = 1, new_id = 500; old_id < 300000; ++new_id) {
    gaps.emplace_back(std::to_string(old_id), new_id);
    old_id += 1 + static_cast<int64_t>(random() % 4);
  }
  std::vector<std::pair<std::string, int64_t>> shuffled = run(1, 5000, 1);
  std::shuffle(shuffled.begin(), shuffled.end(), random);

  const struct {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> sets;
  } kCases[] = {
      {"empty", {}},
      {"one run, more than one sort at once", run(1, 200000, 1000)},
      {"runs broken by skipped rows", gaps},
      {"out of order", shuffled},
      {"a key given again, inside and at the ends of its run",
       joined({run(1, 100, 1), {{"50", 7}, {"1", 9}, {"100", 3}, {"50", 8}}, run(101, 5, 200)})},
      {"texts that are not plain numbers",
       {{"007", 1}, {"-3", 2}, {"", 3}, {"abc", 4}, {"1e3", 5}, {"+4", 6}, {"7", 7}, {"07", 8}}},
      {"the ends of 64 bits",
       {{"0", 1},
        {"9223372036854775806", 2},
        {"9223372036854775807", 3},
        {"9223372036854775808", 4},
        {"-9223372036854775808", 5},
        {"9223372036854775807", 9}}},  // given again at the end of its run
      {"texts sorting between numbers", joined({run(9, 30, 1), {{"1a", 40}, {"2 ", 41}}})},
  };
  // A failed ASSERT in the helper leaves only the helper, so the remaining cases still run.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expectSameAsMap(c.sets);
  }
}

}  // namespace
}  // namespace motrek
