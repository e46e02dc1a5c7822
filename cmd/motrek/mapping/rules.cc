/*
 * Splits and joins the column lists of the rules and finds a column's place in a row.
 */
#include "cmd/motrek/mapping/rules.h"

#include "pkg/sys/join.h"

namespace motrek {

std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      // The rest after the last comma is also a name, so "a," gives "a" and an empty name.
      names.emplace_back(list.substr(start));
      return names;
    }
    names.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string JoinNames(const std::vector<std::string>& names) { return sys::Join(names, ","); }

size_t Position(const NameMap& names, std::string_view name) {
  auto it = names.find(name);
  return it == names.end() ? 0 : it->second;
}

}  // namespace motrek
