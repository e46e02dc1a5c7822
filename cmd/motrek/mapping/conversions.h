#pragma once

#include <string>
#include <string_view>

#include "cmd/motrek/mapping/rules.h"
#include "cmd/motrek/observe/observer.h"

namespace motrek {

// The conversions that mapping rules name. Each turns the old value of one column into the
// text stored in the target column; see each for what it reads.

// A year-month-day date (the first ten bytes, a real calendar day) as eight digits; any
// other value unchanged.
std::string Date(RuleParams& p);

// The rule's Value, whatever the column holds.
std::string SetValue(RuleParams& p);

// The id of the item of combo Rule.Link whose title matches the value regardless of case;
// "0" with a warning for a value that matches no item; "" for "". Ends the run when the base
// has no such combo. Item maps are cached per target column for the life of the run.
std::string StrToCombo(RuleParams& p);

// The id of the row of table Rule.Link whose name is exactly the value, added when missing
// (through the run's target writer); "" for "". A database failure ends the run.
std::string StrToRef(RuleParams& p);

// As StrToRef, but an empty value drops the row ("SKIP").
std::string StrToRefSkip(RuleParams& p);

// The columns named in Rule.Value, joined with single blanks; empty parts keep their blank.
std::string Union(RuleParams& p);

// "1" when every bit of the number Rule.Value is set in the value, else "0" (also for a
// value that is not a number).
std::string Flags(RuleParams& p);

// The old licence bit set as a bit set of the `class` combo.
std::string Class(RuleParams& p);

// The old licence bit set as a bit set of the `dstclass` combo.
std::string DstClass(RuleParams& p);

// An amount in hundredths: "1500,5" gives "150050", "1.5e+06" gives "150000000".
std::string Money(RuleParams& p);

// The old journal kind code as an id of the `typejournal` combo; "" for an unknown code.
std::string TypeJournal(RuleParams& p);

// What the report and the dry run call a conversion: the name of the rule's function.
std::string_view ConversionName(const Rule& rule);

// The old value of `p` as the report notes it: old table, column, target column, conversion,
// combo and value.
ValueSeen Seen(const RuleParams& p);

}  // namespace motrek
