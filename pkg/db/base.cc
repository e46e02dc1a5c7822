/*
 * Parses a YAML base description into a Base in two passes and answers lookups by name on the
 * result. The read functions first copy the text into plain structs, working down from the base
 * through its tables to fields and items. LoadBase then fills the combo map, derives titles,
 * types, flags and linked lists table by table, and records pointers to the finished tables and
 * fields. The order matters, since a field's link is resolved through the combo map. The lookup
 * methods read only those maps, so they find nothing until LoadBase has filled them.
 */
#include "pkg/db/base.h"

#include <yaml-cpp/yaml.h>

#include <utility>

#include "pkg/sys/error.h"
#include "pkg/sys/lower.h"

namespace db {

// The transparent comparator lets columnType search by string_view without building a string.
const std::map<std::string, ColumnType, std::less<>> ColumnTypeNames = {
    {"str", ColStr},     {"int", ColInt},   {"text", ColText},   {"file", ColFile},
    {"utime", ColUTime}, {"link", ColLink}, {"bool", ColBool},   {"num", ColNum},
    {"money", ColMoney}, {"date", ColDate}, {"combo", ColCombo}, {"check", ColCheck},
    {"image", ColImage}, {"tags", ColTags},
};

namespace {

// Reading the text. An absent or null key leaves the target empty, as an empty value would;
// a value of the wrong kind (a list where a text belongs, a word where a number belongs) is
// the reader's own conversion error, so it carries the line and column of the value.

bool isAbsent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// A record is a map of keys; null stands for a record with every key absent.
bool isRecord(const YAML::Node& node) {
  if (isAbsent(node)) return false;
  if (!node.IsMap()) throw YAML::BadConversion(node.Mark());
  return true;
}

// The const node makes the lookup free of side effects: a missing key yields an undefined node and
// is not inserted into the record.
void readStr(const YAML::Node& record, const char* key, std::string& out) {
  YAML::Node node = record[key];
  if (!isAbsent(node)) out = node.as<std::string>();
}

void readInt(const YAML::Node& record, const char* key, int64_t& out) {
  YAML::Node node = record[key];
  if (!isAbsent(node)) out = node.as<int64_t>();
}

// Appends one element for each item of the sequence, then lets read_item fill it in place. A null
// item still leaves a default element, so positions match the text: three columns with the second
// null give three strings, the second empty.
template <typename T, typename ReadItem>
void readList(const YAML::Node& record, const char* key, std::vector<T>& out, ReadItem read_item) {
  YAML::Node node = record[key];
  if (isAbsent(node)) return;
  // A lone value is not taken as a list of one: "columns: id" fails here.
  if (!node.IsSequence()) throw YAML::BadConversion(node.Mark());
  out.reserve(node.size());
  for (const YAML::Node& item : node) {
    out.emplace_back();
    read_item(item, out.back());
  }
}

void readText(const YAML::Node& node, std::string& out) {
  if (!isAbsent(node)) out = node.as<std::string>();
}

void readItem(const YAML::Node& node, ComboItem& item) {
  if (!isRecord(node)) return;
  readInt(node, "id", item.ID);
  readStr(node, "title", item.Title);
}

// The items under the key "list" of `node`, in a list that may be shared.
std::shared_ptr<const std::vector<ComboItem>> readItems(const YAML::Node& node) {
  auto list = std::make_shared<std::vector<ComboItem>>();
  readList(node, "list", *list, readItem);
  return list;
}

void readCombo(const YAML::Node& node, Combo& combo) {
  if (!isRecord(node)) return;
  readStr(node, "name", combo.Name);
  // A combo given as a map gets a list even when its "list" key is absent, then an empty one. Only
  // a null combo entry keeps a null List.
  combo.List = readItems(node);
}

void readIndex(const YAML::Node& node, Index& index) {
  if (!isRecord(node)) return;
  readStr(node, "name", index.Name);
  readList(node, "columns", index.Columns, readText);
}

void readField(const YAML::Node& node, Field& field) {
  if (!isRecord(node)) return;
  readStr(node, "name", field.Name);
  readStr(node, "title", field.Title);
  readStr(node, "type", field.Type);
  readInt(node, "size", field.Size);
  readStr(node, "desc", field.Desc);
  readStr(node, "link", field.Link);
  readStr(node, "flags", field.Flags);
  // Unlike a combo, a field without the key keeps a null List, which differs from an empty one.
  if (!isAbsent(node["list"])) field.List = readItems(node);
}

void readTable(const YAML::Node& node, Table& table) {
  if (!isRecord(node)) return;
  readStr(node, "name", table.Name);
  readStr(node, "desc", table.Desc);
  readList(node, "fields", table.Fields, readField);
  readList(node, "indexes", table.Indexes, readIndex);
  readStr(node, "valnames", table.ValNames);
  readStr(node, "values", table.Values);
  readStr(node, "title", table.Title);
  readStr(node, "flags", table.Flags);
}

void readLang(const YAML::Node& root, std::map<std::string, std::string>& lang) {
  YAML::Node node = root["lang"];
  if (isAbsent(node)) return;
  if (!node.IsMap()) throw YAML::BadConversion(node.Mark());
  // A key with a null value still gets an entry, with an empty title.
  for (const auto& entry : node) readText(entry.second, lang[entry.first.as<std::string>()]);
}

void readBase(const YAML::Node& root, Base& base) {
  // Empty text loads as a null node, so it gives a Base with every member at its default.
  if (!isRecord(root)) return;
  readInt(root, "version", base.Version);
  readStr(root, "name", base.Name);
  readStr(root, "desc", base.Desc);
  readList(root, "combos", base.Combos, readCombo);
  readList(root, "tables", base.Tables, readTable);
  readLang(root, base.Lang);
}

// Deriving what the text does not say.

// Words are separated by single spaces: two spaces in a row give an empty word, which
// matches no flag.
template <typename Apply>
void forEachWord(std::string_view flags, Apply apply) {
  if (flags.empty()) return;
  for (size_t start = 0;;) {
    size_t end = flags.find(' ', start);
    // For "req now" the first space is at 3, giving "req"; the next search starts at 4 and finds
    // none, so the rest, "now", is the last word.
    apply(flags.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// clang-format off
const std::pair<std::string_view, bool Field::*> kFieldFlags[] = {
    {"linked",  &Field::isLinked},
    {"hidden",  &Field::isHidden},
    {"nogrid",  &Field::isNoGrid},
    {"combo",   &Field::isCombo},
    {"req",     &Field::isReq},
    {"checked", &Field::isChecked},
    {"char",    &Field::isChar},
    {"now",     &Field::isNow},
    {"edit",    &Field::isEditable},
    {"filter",  &Field::isFilter},
};
// clang-format on

void applyFieldFlags(Field& field) {
  forEachWord(field.Flags, [&field](std::string_view word) {
    for (const auto& [name, flag] : kFieldFlags) {
      // Flags are only ever switched on, so repeated words change nothing and unknown words are
      // ignored.
      if (word == name) field.*flag = true;
    }
  });
}

std::string langTitle(const std::map<std::string, std::string>& lang, const std::string& name) {
  auto it = lang.find(name);
  return it == lang.end() ? std::string() : it->second;
}

ColumnType columnType(std::string_view type) {
  auto it = ColumnTypeNames.find(type);
  return it == ColumnTypeNames.end() ? ColUnknown : it->second;
}

// Needs the base's combos in place, for the links of combo and check fields.
void deriveField(const Base& base, Field& field) {
  if (field.Title.empty()) field.Title = langTitle(base.Lang, field.Name);
  field.ColType = columnType(field.Type);
  bool stored_apart =
      field.ColType == ColFile || field.ColType == ColImage || field.ColType == ColTags;
  // Only a size of exactly 0, which an absent key also gives, becomes 1; other sizes stay as
  // written.
  if (stored_apart && field.Size == 0) field.Size = 1;
  if ((field.ColType == ColCombo || field.ColType == ColCheck) && !field.Link.empty()) {
    const Combo* combo = base.ComboByName(field.Link);
    if (combo == nullptr) sys::Fail("unknown combo link %s", field.Link);
    // Shares the combo's list instead of copying it, and replaces inline items the field may have
    // had. With an empty Link the inline items stay.
    field.List = combo->List;
  }
  applyFieldFlags(field);
}

void deriveTable(const Base& base, Table& table) {
  if (table.Title.empty()) table.Title = langTitle(base.Lang, table.Name);
  forEachWord(table.Flags, [&table](std::string_view word) {
    if (word == "memory") table.IsMemory = true;
  });
  for (size_t j = 0; j < table.Fields.size(); ++j) {
    // Fields are numbered in the order of the text, including those that have no column.
    table.Fields[j].index = static_cast<int64_t>(j);
    deriveField(base, table.Fields[j]);
  }
}

}  // namespace

const Field* Table::FieldByName(std::string_view name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second;
}

const Table* Base::TableByName(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}

const Combo* Base::ComboByName(std::string_view name) const {
  auto it = combos_.find(name);
  return it == combos_.end() ? nullptr : it->second;
}

std::optional<std::map<std::string, int64_t>> Base::GetCombo(std::string_view name) const {
  const Combo* combo = ComboByName(name);
  if (combo == nullptr) return std::nullopt;
  std::map<std::string, int64_t> ids;
  // The list is null for a combo read from a null entry; the result is then an empty map, not
  // nullopt.
  if (combo->List) {
    // With "Red" as 1 followed by "RED" as 2, the result holds only "red" with 2.
    for (const ComboItem& item : *combo->List) ids[sys::ToLower(item.Title)] = item.ID;
  }
  return ids;
}

std::unique_ptr<Base> LoadBase(std::string_view text) {
  auto base = std::make_unique<Base>();
  try {
    // Only the reading is inside the try: the failure for an unknown combo link is raised later
    // and passes through as it is.
    readBase(YAML::Load(std::string(text)), *base);
  } catch (const YAML::Exception& e) {
    throw sys::Failure(e.what());
  }

  // The derived maps point into the vectors, which keep their size from here on.
  for (const Combo& combo : base->Combos) base->combos_[combo.Name] = &combo;
  for (Table& table : base->Tables) {
    deriveTable(*base, table);
    for (const Field& field : table.Fields) table.fields_[field.Name] = &field;
    base->tables_[table.Name] = &table;
  }
  // The Base stays at one heap address as the unique_ptr moves, so the pointers in its maps remain
  // good. Adding or removing elements in Combos, Tables or Fields afterwards could leave them
  // dangling, and a copied Base would still point into the original.
  return base;
}

}  // namespace db
