#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace motrek {

// Bits of Rule::Flags.
enum RuleFlag : int {
  RuleReadOnly = 1,  // the columns are read and can be addressed by name, but not written
  RuleLatin = 2,     // the value passes through sys::ToLatin before its conversion
};

// Old column name to its position in the row; a name read several times keeps its last
// position.
using NameMap = std::map<std::string, size_t, std::less<>>;

struct RuleParams;
struct RunState;

// A conversion: turns one old value into the text to store. The result "SKIP" drops the
// whole source row. A conversion has no error result: what it cannot handle it reports
// through the run log itself.
using Conversion = std::string (*)(RuleParams&);

// The text a conversion returns to drop the row.
inline constexpr std::string_view kSkip = "SKIP";

// One mapping rule. The fields stand in the order of the columns of the mapping tables, so
// a rule written with designated initializers reads like a row of them.
struct Rule {
  std::string Src{};        // comma-separated old columns; empty for a constant
  std::string Dest{};       // comma-separated target columns, paired with Src; empty: as Src
  int Flags = 0;            // RuleFlag bits
  Conversion Fn = nullptr;  // applied to each value; none stores the value as read
  std::string Link{};       // table searched by StrToRef, combo of StrToCombo
  std::string Value{};      // argument of the conversion
};

// What a conversion receives for one value.
struct RuleParams {
  const struct Rule& Rule;              // a copy whose empty Dest was filled from Src
  std::string_view Table;               // the old table
  std::string Value;                    // this column's text, after RuleLatin
  const std::vector<std::string>& Row;  // every decoded text of the row, in select order
  const NameMap& Names;
  RunState& Run;  // the run it converts for: the base, the target, the log, the observers
};

// One table descriptor: an old table, the target table (empty: the same name) and its rules,
// applied in order, which is also the order of the target columns.
struct TableRules {
  std::string SrcTable{};
  std::string DestTable{};
  std::vector<Rule> Rules{};
};

// A comma-separated list of names; an empty text gives one empty name.
std::vector<std::string> SplitNames(std::string_view list);

// The names joined with "," and no blanks.
std::string JoinNames(const std::vector<std::string>& names);

// The position of `name` in the row; 0 (the old identifier) for a name the map lacks.
size_t Position(const NameMap& names, std::string_view name);

inline bool isFlag(const Rule& rule, RuleFlag flag) { return (rule.Flags & flag) != 0; }

}  // namespace motrek
