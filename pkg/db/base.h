#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {

// Field types of a base description. The values are stable: they are the description's
// own numbering.
enum ColumnType : int {
  ColUnknown = 0,
  ColStr = 1,
  ColInt = 2,
  ColText = 3,
  ColFile = 4,
  ColUTime = 5,
  ColLink = 6,
  ColBool = 7,
  ColNum = 8,
  ColMoney = 9,
  ColDate = 10,
  ColCombo = 11,
  ColCheck = 12,
  ColImage = 13,
  ColTags = 14,
};

// Type name in the description to type; exact and case-sensitive. Names not in it are
// ColUnknown.
extern const std::map<std::string, ColumnType, std::less<>> ColumnTypeNames;

struct ComboItem {
  int64_t ID = 0;
  std::string Title;
};

struct Combo {
  std::string Name;
  std::shared_ptr<const std::vector<ComboItem>> List;  // shared with the fields that link it
};

struct Index {
  std::string Name;
  std::vector<std::string> Columns;
};

struct Field {
  std::string Name;
  std::string Title;
  std::string Type;
  int64_t Size = 0;
  std::string Desc;
  std::string Link;
  std::string Flags;
  // Inline items, or the linked combo's own list for combo and check fields with a Link.
  std::shared_ptr<const std::vector<ComboItem>> List;

  ColumnType ColType = ColUnknown;
  bool isLinked = false, isHidden = false, isNoGrid = false, isCombo = false, isReq = false,
       isChecked = false, isChar = false, isNow = false, isEditable = false, isFilter = false;
  int64_t index = 0;  // 0-based position in its table

  bool IsChecked() const { return isChecked; }
  bool IsCombo() const { return isCombo; }
  bool IsEditable() const { return isEditable; }
  bool IsFilter() const { return isFilter; }
  bool IsHidden() const { return isHidden; }
  bool IsLinked() const { return isLinked; }
  bool IsNoGrid() const { return isNoGrid; }
  bool IsNow() const { return isNow; }
  bool IsReq() const { return isReq; }
  bool IsChar() const { return isChar; }
  // File, image and tags fields keep their values outside the table and have no column.
  bool HasColumn() const { return ColType != ColFile && ColType != ColImage && ColType != ColTags; }
};

struct Table {
  std::string Name;
  std::string Desc;
  std::vector<Field> Fields;
  std::vector<Index> Indexes;
  std::string ValNames;
  std::string Values;
  std::string Title;
  std::string Flags;
  bool IsMemory = false;

  // The field of that name, or nullptr.
  const Field* FieldByName(std::string_view name) const;

 private:
  friend std::unique_ptr<class Base> LoadBase(std::string_view text);
  std::map<std::string, const Field*, std::less<>> fields_;
};

class Base {
 public:
  int64_t Version = 0;
  std::string Name;
  std::string Desc;
  std::vector<Combo> Combos;
  std::vector<Table> Tables;
  std::map<std::string, std::string> Lang;

  // The table or combo of that name, or nullptr.
  const Table* TableByName(std::string_view name) const;
  const Combo* ComboByName(std::string_view name) const;

  // Lower-cased item title to item id for the combo `name`; a later item wins over an
  // earlier one whose title lower-cases alike. No map when the base has no such combo.
  std::optional<std::map<std::string, int64_t>> GetCombo(std::string_view name) const;

 private:
  friend std::unique_ptr<Base> LoadBase(std::string_view text);
  std::map<std::string, const Table*, std::less<>> tables_;
  std::map<std::string, const Combo*, std::less<>> combos_;
};

// Reads a base description from YAML text. Throws sys::Failure with the YAML reader's text
// unchanged, or "unknown combo link %s" for a combo or check field whose link names no combo.
std::unique_ptr<Base> LoadBase(std::string_view text);

}  // namespace db
