#pragma once

#include <string>
#include <vector>

#include "cmd/motrek/run/run.h"

namespace motrek {

// Makes one `insurance` row of kind `kind` (1 to 4) for every vehicle of the old table
// `table` ("cars" or "rbm") whose policy number or end date is not empty. `columns` are the
// five old columns of the kind, in the order number, end, premium, company, start. The rows
// link to the vehicles' new identifiers. Throws sys::Failure with the database's text, or
// "неизвестная insure АТС %s id:%s" for a vehicle the import did not record; a failure
// names the row it was about.
void Insure(RunState& run, const std::string& table, const std::vector<std::string>& columns,
            int kind);

// The same for `techinsp`, with the two old columns number and end, and the message
// "неизвестная techinsp АТС %s id:%s".
void TO(RunState& run, const std::string& table, const std::vector<std::string>& columns, int kind);

// One column group of an old vehicle table that makes insurance (Insure) or inspection (TO)
// rows: the table, the kind and its old columns.
struct ColumnGroup {
  bool insurance;
  std::string table;
  int kind;
  std::vector<std::string> columns;
};

// The insurance groups in the order the import reads them: "cars", then "rbm", kinds 1 to 4
// each, without the green card of the machines, which have no such columns.
std::vector<ColumnGroup> InsuranceGroups();

// The inspection groups in the order the import reads them: "cars", then "rbm", kinds 1 to 4.
std::vector<ColumnGroup> InspectionGroups();

// Insure or TO for one group.
void ImportGroup(RunState& run, const ColumnGroup& group);

// The two stages: every insurance group, logged as "Импорт страховок", and every inspection
// group, logged as "Импорт ТО", each in a batch of its own.
void ImportInsurance(RunState& run);
void ImportInspections(RunState& run);

}  // namespace motrek
