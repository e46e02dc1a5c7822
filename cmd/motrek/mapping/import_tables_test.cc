/*
 * Guards the import descriptors against slips that would otherwise show only during a run. One
 * test pins the order, targets and rule counts of the tables; the other walks through the rules
 * and checks them against the application's own base description, so that target columns, combos
 * and reference tables named there really exist. Changing a descriptor's rule count means updating
 * the expected string as well.
 */
#include "cmd/motrek/mapping/import_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/mapping/conversions.h"
#include "pkg/db/base.h"

namespace motrek {
namespace {

// Columns of the application's `companies` table that the import writes.
const std::set<std::string> kCompanyColumns = {
    "name", "okpo", "inn", "kpp", "ogrn", "phone", "address", "comment", "organdate", "organnum"};

// An empty DestTable means that the target has the same name as the source.
std::string DestOf(const TableRules& t) { return t.DestTable.empty() ? t.SrcTable : t.DestTable; }

TEST(ImportTablesTest, DescriptorsInRunOrder) {
  std::string order;
  for (const TableRules& t : ImportTables) {
    order += t.SrcTable + ">" + DestOf(t) + ":" + std::to_string(t.Rules.size()) + " ";
  }
  EXPECT_EQ(order,
            "cars>cars:23 rbm>cars:23 customer>companies:2 drivers>workers:18 "
            "cardrivers>drivers:6 cardriversrbm>drivers:6 drivers>shtat:2 journal>journal:8 "
            "journalrbm>journal:8 ");
}

TEST(ImportTablesTest, RulesKeepTheirInvariants) {
  std::unique_ptr<db::Base> base = db::LoadBase(kFleetBase);
  for (const TableRules& t : ImportTables) {
    SCOPED_TRACE(t.SrcTable + " > " + DestOf(t));
    ASSERT_FALSE(t.Rules.empty());
    EXPECT_EQ(SplitNames(t.Rules[0].Src)[0], "id");
    // Null when the base description has no such table; the columns are then checked against
    // kCompanyColumns instead.
    const db::Table* dest = base->TableByName(DestOf(t));
    std::set<std::string> sources, written;
    // Gathered in a pass of its own because a Union may name a column whose rule comes later.
    // Read-only rules count here too, since they supply sources without writing.
    for (const Rule& rule : t.Rules) {
      if (!rule.Src.empty()) {
        for (const std::string& name : SplitNames(rule.Src)) sources.insert(name);
      }
    }
    for (const Rule& rule : t.Rules) {
      SCOPED_TRACE(rule.Src + " > " + rule.Dest);
      // Names are separated by commas alone, so a blank would suggest a mistyped list.
      EXPECT_EQ(rule.Src.find(' '), std::string::npos);
      EXPECT_EQ(rule.Dest.find(' '), std::string::npos);
      EXPECT_EQ(rule.Flags & ~(RuleReadOnly | RuleLatin), 0);
      if (rule.Flags & RuleReadOnly) continue;
      // Without a Dest the column keeps its source name.
      std::vector<std::string> dests = SplitNames(rule.Dest.empty() ? rule.Src : rule.Dest);
      // Sources and targets pair up by position, so both lists need the same length.
      EXPECT_EQ(dests.size(), SplitNames(rule.Src).size());
      for (const std::string& column : dests) {
        // insert reports false for a column already taken by an earlier rule of this table.
        EXPECT_TRUE(written.insert(column).second) << column << " written twice";
        if (dest == nullptr) {
          EXPECT_TRUE(kCompanyColumns.count(column)) << column;
        } else {
          const db::Field* field = dest->FieldByName(column);
          EXPECT_TRUE(field != nullptr && field->HasColumn()) << column;
        }
      }
      if (rule.Fn == StrToCombo) {
        EXPECT_NE(base->ComboByName(rule.Link), nullptr) << rule.Link;
      }
      if (rule.Fn == StrToRef || rule.Fn == StrToRefSkip) {
        // These two tables are accepted by name, without a lookup in the base description.
        EXPECT_TRUE(base->TableByName(rule.Link) != nullptr || rule.Link == "companies" ||
                    rule.Link == "branches")
            << rule.Link;
      }
      if (rule.Fn == Union) {
        for (const std::string& name : SplitNames(rule.Value))
          EXPECT_TRUE(sources.count(name)) << name;
      }
      bool needs_link = rule.Fn == StrToCombo || rule.Fn == StrToRef || rule.Fn == StrToRefSkip;
      // Checked both ways: a lookup without a Link fails, and so does a Link on a conversion that
      // does not use it.
      EXPECT_EQ(needs_link, !rule.Link.empty());
    }
  }
}

}  // namespace
}  // namespace motrek
