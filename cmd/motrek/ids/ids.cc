/*
 * Starts each table of kOldTables with an empty correspondence; lookups insert nothing, so an
 * unknown table or identifier gives an empty result or 0.
 */
#include "cmd/motrek/ids/ids.h"

namespace motrek {

Identifiers::Identifiers() {
  for (const char* table : kOldTables) IdsByTable[table] = Ids{};
}

const Ids& Identifiers::Of(const std::string& table) const {
  static const Ids kNone;
  auto it = IdsByTable.find(table);
  return it == IdsByTable.end() ? kNone : it->second;
}

int64_t Identifiers::NewID(const std::string& table, const std::string& old_id) const {
  return Of(table).Ids.Find(old_id).value_or(0);
}

}  // namespace motrek
