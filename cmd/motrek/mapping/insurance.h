#pragma once

#include <string>
#include <vector>

namespace motrek {

// Makes one `insurance` row of kind `kind` (1 to 4) for every vehicle of the old table
// `table` ("cars" or "rbm") whose policy number or end date is not empty. `columns` are the
// five old columns of the kind, in the order number, end, premium, company, start. The rows
// link to the vehicles' new identifiers. Throws sys::Failure with the database's text, or
// "неизвестная insure АТС %s id:%s" for a vehicle the import did not record.
void Insure(const std::string& table, const std::vector<std::string>& columns, int kind);

// The same for `techinsp`, with the two old columns number and end, and the message
// "неизвестная techinsp АТС %s id:%s".
void TO(const std::string& table, const std::vector<std::string>& columns, int kind);

}  // namespace motrek
