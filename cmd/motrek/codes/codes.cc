#include "cmd/motrek/ids.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/stage.h"
#include "cmd/motrek/table.h"
#include "pkg/storage/file.h"
#include "pkg/sys/error.h"

namespace motrek {

namespace {

// The old tables whose identifiers the run keeps.
constexpr const char* kOldTables[] = {"cars",       "rbm",           "customer", "drivers",
                                      "cardrivers", "cardriversrbm", "journal",  "journalrbm"};

std::map<std::string, Ids> emptyIds() {
  std::map<std::string, Ids> ids;
  for (const char* table : kOldTables) ids[table] = Ids{};
  return ids;
}

}  // namespace

std::map<std::string, Ids> IdsByTable = emptyIds();
std::map<std::string, int64_t> FirstNewID;

namespace {

const Ids& idsOf(const std::string& table) {
  static const Ids kNone;
  auto it = IdsByTable.find(table);
  return it == IdsByTable.end() ? kNone : it->second;
}

// Rows a rewrite pass rewrites per statement: some 20 ms of work, so an interruption is
// taken soon, while the statements stay few.
constexpr int64_t kPassBlock = 10000;

struct LinkRewrite {
  const char* ids;  // old table the links point into
  const char* table;
  const char* field;
  IdReplaceOpts opts;
};

// The identifiers of the rows a rewrite with `opts` changes, lowest and highest; none when
// a Since table got no row in this run.
std::optional<std::pair<int64_t, int64_t>> rowsOf(const IdReplaceOpts& opts) {
  if (!opts.Range.empty()) {
    auto range = IdsByTable.find(opts.Range);
    if (range == IdsByTable.end()) sys::Fail("неизвестный ids %s", opts.Range);
    return std::pair{range->second.StartID, range->second.EndID};
  }
  if (!opts.Since.empty()) {
    auto since = FirstNewID.find(opts.Since);
    // Without a row added in this run there is nothing of this run to rewrite, and the rows
    // that were there before must keep their links.
    if (since == FirstNewID.end() || since->second <= 0) return std::nullopt;
    return std::pair{since->second, std::numeric_limits<int64_t>::max()};
  }
  return std::pair{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
}

// The two-way rewrite: the linked row changes too, so every row is read before the first
// change, and each statement runs on its own.
void replaceTwoWay(const Ids& ids, const std::string& table, const std::string& field,
                   std::pair<int64_t, int64_t> rows_of) {
  db::Conn& conn = Run().target->conn();
  // Only what will be written is kept, the row and its new link: a large fleet's vehicles
  // would otherwise be held as texts.
  std::vector<std::pair<int64_t, int64_t>> links;
  {
    db::Rows rows = conn.Query(
        "SELECT id," + field + " as val FROM " + table + " WHERE id >= ? AND id <= ? ORDER BY id",
        {rows_of.first, rows_of.second});
    IdVal row;
    while (rows.Next()) {
      row.ID = rows.Int(0);
      row.Val = ColumnText(rows, 1);
      if (std::optional<int64_t> to = ids.Ids.Find(row.Val)) links.emplace_back(row.ID, *to);
    }
  }
  db::Stmt update = conn.Prepare("UPDATE " + table + " SET " + field + "= $1 WHERE id = $2;");
  db::Stmt back = conn.Prepare("UPDATE " + table + " SET " + field + "= $2 WHERE id = $1;");
  db::Params values(2);
  for (const auto& [id, to] : links) {
    values[0] = to;
    values[1] = id;
    update.Exec(values);
    back.Exec(values);
    RowWritten();
  }
}

// One-way rewrites of the link columns of one target table, done together in one pass:
// each row's link values go through the rewrites in their order, and the row is written
// once with every column that changed. Each rewrite changes only the row it reads, so the
// rows end exactly as with one pass per rewrite.
//
// The rows are rewritten by the engine itself, a block of them per UPDATE, the lookups made
// by two functions of this pass: "motrek_hit(f, id, value)" says whether a rewrite of link
// column f applies to the row, "motrek_link(f, id, value)" gives the column's new value
// (the old one when no rewrite applies). A statement per row spends most of its time
// stepping the engine in and out; the journal's hundreds of thousands of rows are
// rewritten in about half the time this way.
class RewritePass {
 public:
  explicit RewritePass(std::string table) : table_(std::move(table)) {}

  // `counted`, when given, counts the rows this rewrite changes.
  void Add(const Ids& ids, const std::string& field, const IdReplaceOpts& opts,
           report::RewriteCount* counted) {
    std::optional<std::pair<int64_t, int64_t>> rows_of = rowsOf(opts);
    if (!rows_of) return;
    auto column = std::find(fields_.begin(), fields_.end(), field);
    if (column == fields_.end()) column = fields_.insert(fields_.end(), field);
    steps_.push_back(Step{.ids = &ids.Ids,
                          .field = static_cast<size_t>(column - fields_.begin()),
                          .first = rows_of->first,
                          .last = rows_of->second,
                          .counted = counted});
  }

  void Run() {
    if (steps_.empty()) return;
    int64_t first = steps_[0].first, last = steps_[0].last;
    for (const Step& step : steps_) {
      first = std::min(first, step.first);
      last = std::max(last, step.last);
    }
    db::Conn& conn = motrek::Run().target->conn();
    dates_.clear();
    std::string hit, set;
    {
      // A link value is looked up as its text, and a text in a date column reads as a date.
      std::string columns;
      for (const std::string& field : fields_) columns += (columns.empty() ? "" : ",") + field;
      db::Rows declared = conn.Query("SELECT " + columns + " FROM " + table_ + " LIMIT 0");
      for (size_t f = 0; f < fields_.size(); ++f) {
        dates_.push_back(IsDateType(declared.DeclType(static_cast<int>(f))));
        std::string args = "(" + std::to_string(f) + ", id, " + fields_[f] + ")";
        hit += (f == 0 ? "" : " OR ") + std::string("motrek_hit") + args;
        set += (f == 0 ? "" : ", ") + fields_[f] + " = motrek_link" + args;
      }
    }
    Functions functions(conn, this);
    db::Stmt update = conn.Prepare("UPDATE " + table_ + " SET " + set +
                                   " WHERE id >= ? AND id <= ? AND (" + hit + ")");
    // The last row of each block: a block ends a statement, so an interruption waits for
    // one block at most.
    std::string block_end = "SELECT id FROM " + table_ +
                            " WHERE id >= ? AND id <= ? ORDER BY id LIMIT 1 OFFSET " +
                            std::to_string(kPassBlock - 1);
    for (int64_t from = first; from <= last;) {
      int64_t to = last;
      {
        db::Rows rows = conn.Query(block_end, {from, last});
        if (rows.Next()) to = rows.Int(0);
      }
      update.Exec({from, to});
      RowWritten();
      if (to == last) break;
      from = to + 1;
    }
  }

 private:
  struct Step {
    const IdMap* ids;
    size_t field;  // index into fields_
    int64_t first, last;
    report::RewriteCount* counted;
  };

  // The SQL functions of one pass, registered on the connection while it runs.
  class Functions {
   public:
    Functions(db::Conn& conn, RewritePass* pass) : db_(conn.handle()) {
      create("motrek_hit", pass, &RewritePass::hitFn);
      create("motrek_link", pass, &RewritePass::linkFn);
    }
    ~Functions() {
      sqlite3_create_function_v2(db_, "motrek_hit", 3, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
      sqlite3_create_function_v2(db_, "motrek_link", 3, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    }
    Functions(const Functions&) = delete;
    Functions& operator=(const Functions&) = delete;

   private:
    void create(const char* name, RewritePass* pass,
                void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
      // Direct-only: nothing in the target's schema (a trigger, a view) may call them.
      if (sqlite3_create_function_v2(db_, name, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, pass, fn,
                                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sys::Fail("%s", sqlite3_errmsg(db_));
      }
    }
    sqlite3* db_;
  };

  // The value of link column `field` of row `id` after the rewrites that apply to it, and
  // whether any applied. Rewrites counted when `count`.
  std::optional<int64_t> apply(size_t field, int64_t id, sqlite3_value* value, bool count) {
    std::optional<int64_t> now;
    for (const Step& step : steps_) {
      if (step.field != field || id < step.first || id > step.last) continue;
      std::optional<int64_t> to = now ? step.ids->Find(*now) : lookUp(*step.ids, field, value);
      if (!to) continue;
      now = to;
      if (count && step.counted != nullptr) step.counted->Changed();
    }
    return now;
  }

  // `value` looked up as the text the rows read as (ColumnText): an integer in decimal, a
  // real as RealText, NULL as an empty text.
  std::optional<int64_t> lookUp(const IdMap& ids, size_t field, sqlite3_value* value) {
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        return ids.Find(static_cast<int64_t>(sqlite3_value_int64(value)));
      case SQLITE_NULL:
        return ids.Find(std::string_view());
      case SQLITE_FLOAT:
        return ids.Find(RealText(sqlite3_value_double(value)));
      default: {
        const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
        std::string_view text(bytes ? bytes : "", static_cast<size_t>(sqlite3_value_bytes(value)));
        if (dates_[field] && sqlite3_value_type(value) == SQLITE_TEXT) {
          return ids.Find(DateColumnText(text));
        }
        return ids.Find(text);
      }
    }
  }

  static bool arguments(sqlite3_context* ctx, sqlite3_value** argv, size_t* field, int64_t* id) {
    auto* pass = static_cast<RewritePass*>(sqlite3_user_data(ctx));
    int64_t f = sqlite3_value_int64(argv[0]);
    if (f < 0 || static_cast<size_t>(f) >= pass->fields_.size()) {
      sqlite3_result_error(ctx, "motrek_link: no such column", -1);
      return false;
    }
    *field = static_cast<size_t>(f);
    *id = sqlite3_value_int64(argv[1]);
    return true;
  }

  static void hitFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* pass = static_cast<RewritePass*>(sqlite3_user_data(ctx));
    size_t field;
    int64_t id;
    if (!arguments(ctx, argv, &field, &id)) return;
    sqlite3_result_int(ctx, pass->apply(field, id, argv[2], false).has_value());
  }

  static void linkFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* pass = static_cast<RewritePass*>(sqlite3_user_data(ctx));
    size_t field;
    int64_t id;
    if (!arguments(ctx, argv, &field, &id)) return;
    if (std::optional<int64_t> to = pass->apply(field, id, argv[2], true)) {
      sqlite3_result_int64(ctx, *to);
    } else {
      sqlite3_result_value(ctx, argv[2]);
    }
  }

  std::string table_;
  std::vector<std::string> fields_;
  std::vector<bool> dates_;  // for each of fields_, whether it is declared a date
  std::vector<Step> steps_;
};

}  // namespace

void ResetIds() {
  IdsByTable = emptyIds();
  FirstNewID.clear();
}

int64_t NewID(const std::string& table, const std::string& old_id) {
  return idsOf(table).Ids.Find(old_id).value_or(0);
}

void IdReplace(const Ids& ids, const std::string& table, const std::string& field,
               const IdReplaceOpts& opts) {
  if (opts.TwoWay) {
    if (std::optional<std::pair<int64_t, int64_t>> rows_of = rowsOf(opts)) {
      replaceTwoWay(ids, table, field, *rows_of);
    }
    return;
  }
  RewritePass pass(table);
  pass.Add(ids, field, opts, nullptr);
  pass.Run();
}

void ReplaceLinks() {
  // clang-format off
  static const LinkRewrite kRewrites[] = {
      {.ids = "cars",     .table = "cars",    .field = "trailer", .opts = {.TwoWay = true, .Range = "cars"}},
      {.ids = "rbm",      .table = "cars",    .field = "trailer", .opts = {.TwoWay = true, .Range = "rbm"}},
      {.ids = "customer", .table = "cars",    .field = "owner",   .opts = {.Since = "cars"}},
      {.ids = "customer", .table = "workers", .field = "company", .opts = {.Since = "workers"}},
      {.ids = "drivers",  .table = "cars",    .field = "charge",  .opts = {.Since = "cars"}},
      {.ids = "drivers",  .table = "drivers", .field = "driver",  .opts = {.Since = "drivers"}},
      {.ids = "cars",     .table = "drivers", .field = "car",     .opts = {.Range = "cardrivers"}},
      {.ids = "rbm",      .table = "drivers", .field = "car",     .opts = {.Range = "cardriversrbm"}},
      {.ids = "drivers",  .table = "shtat",   .field = "worker",  .opts = {.Since = "shtat"}},
      {.ids = "cars",     .table = "journal", .field = "car",     .opts = {.Range = "journal"}},
      {.ids = "rbm",      .table = "journal", .field = "car",     .opts = {.Range = "journalrbm"}},
      {.ids = "customer", .table = "journal", .field = "company", .opts = {.Since = "journal"}},
  };
  // clang-format on
  StageBatch batch;
  const LinkRewrite* end = std::end(kRewrites);
  for (const LinkRewrite* step = std::begin(kRewrites); step != end;) {
    if (step->opts.TwoWay) {
      report::RewriteScope counted(step->ids, step->table, step->field);
      IdReplace(idsOf(step->ids), step->table, step->field, step->opts);
      ++step;
      continue;
    }
    // The one-way rewrites that follow each other on one table share a pass; the report
    // lists them in their order all the same.
    std::deque<report::RewriteCount> counts;
    RewritePass pass(step->table);
    for (const std::string table = step->table;
         step != end && !step->opts.TwoWay && table == step->table; ++step) {
      counts.emplace_back(step->ids, step->table, step->field);
      pass.Add(idsOf(step->ids), step->field, step->opts, &counts.back());
    }
    counts.front().At();
    pass.Run();
  }
  batch.Commit();
}

namespace {

// Writes the text of "codes.json" to `out` a piece at a time, as nlohmann's dump with an
// indent of three would: the correspondence of a large fleet is millions of identifiers,
// which a JSON tree and a whole text in memory would take several times over.
class CodesWriter {
 public:
  explicit CodesWriter(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

  void Write() {
    if (IdsByTable.empty()) {
      put("{}");
      flush();
      return;
    }
    put("{\n");
    const char* separator = "";
    for (const auto& [table, ids] : IdsByTable) {
      put(separator);
      separator = ",\n";
      put("   ");
      quoted(table);
      put(": {\n      \"Ids\": ");
      if (ids.Ids.empty()) {
        put("{}");
      } else {
        put("{\n");
        const char* entry_separator = "";
        ids.Ids.ForEach([&](std::string_view old_id, int64_t new_id) {
          put(entry_separator);
          entry_separator = ",\n";
          put("         ");
          quoted(old_id);
          put(": ");
          number(new_id);
        });
        put("\n      }");
      }
      put(",\n      \"StartID\": ");
      number(ids.StartID);
      put(",\n      \"EndID\": ");
      number(ids.EndID);
      put("\n   }");
    }
    put("\n}");
    flush();
  }

 private:
  static constexpr size_t kPiece = 256 * 1024;

  void put(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= kPiece) flush();
  }

  void flush() {
    if (!buffer_.empty()) out_(buffer_);
    buffer_.clear();
  }

  void number(int64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    put({buf, static_cast<size_t>(end - buf)});
  }

  // A string as JSON writes it; identifiers made of digits need no escaping, anything else
  // is escaped by the JSON library itself (invalid UTF-8 becoming U+FFFD).
  void quoted(std::string_view text) {
    if (!text.empty() &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      put("\"");
      put(text);
      put("\"");
      return;
    }
    put(nlohmann::json(std::string(text))
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  std::function<void(std::string_view)> out_;
  std::string buffer_;
};

}  // namespace

std::string EncodeCodes() {
  std::string text;
  CodesWriter([&](std::string_view piece) { text += piece; }).Write();
  return text;
}

void WriteCodes(const std::string& path) {
  storage::FileWriter file(path);
  CodesWriter([&](std::string_view piece) { file.Write(piece); }).Write();
  file.Close();
}

namespace {

// Reads "codes.json" strictly: a file that is not exactly what WriteCodes writes (a table
// or member it never writes, a fraction, a number beyond 64 bits, an array where an object
// belongs) would otherwise hand photos to the wrong records without a word.
class CodesReader {
 public:
  explicit CodesReader(const std::string& path) : path_(path) {}

  std::map<std::string, Ids> Read(std::string_view text) {
    nlohmann::json root;
    try {
      root = nlohmann::json::parse(text.begin(), text.end(), duplicateCheck());
    } catch (const nlohmann::json::exception& e) {
      sys::Fail("файл %s: %v", path_, e.what());
    }
    if (!root.is_object()) sys::Fail("файл %s: ожидался объект, а не %s", path_, root.type_name());
    std::map<std::string, Ids> read;
    for (const auto& [table, value] : root.items()) read[table] = decodeTable(table, value);
    return read;
  }

 private:
  // The parser keeps the last of two equal member names; a file with two is refused.
  nlohmann::json::parser_callback_t duplicateCheck() {
    return [this](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      using Event = nlohmann::json::parse_event_t;
      if (event == Event::object_start) {
        seen_.emplace_back();
      } else if (event == Event::object_end) {
        seen_.pop_back();
      } else if (event == Event::key) {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (seen_.size() == 1) table_ = key;
        if (!seen_.back().insert(key).second) {
          if (seen_.size() == 1) sys::Fail("файл %s, таблица %s: таблица повторяется", path_, key);
          sys::Fail("файл %s, таблица %s, ключ %s: ключ повторяется", path_, table_, key);
        }
      }
      return true;
    };
  }

  Ids decodeTable(const std::string& table, const nlohmann::json& value) {
    if (std::find(std::begin(kOldTables), std::end(kOldTables), table) == std::end(kOldTables)) {
      sys::Fail("файл %s, таблица %s: неизвестная таблица", path_, table);
    }
    if (!value.is_object()) {
      sys::Fail("файл %s, таблица %s: ожидался объект, а не %s", path_, table, value.type_name());
    }
    Ids ids;
    for (const auto& [key, member] : value.items()) {
      if (key == "Ids") {
        if (!member.is_object()) {
          sys::Fail("файл %s, таблица %s, ключ %s: ожидался объект, а не %s", path_, table, key,
                    member.type_name());
        }
        std::vector<std::pair<std::string, int64_t>> entries;
        for (const auto& [old_id, new_id] : member.items()) {
          if (!isDecimal(old_id)) {
            sys::Fail("файл %s, таблица %s, ключ %s: ожидался десятичный номер", path_, table,
                      old_id);
          }
          entries.emplace_back(old_id, integer(table, old_id, new_id));
        }
        ids.Ids.SetAll(std::move(entries));
      } else if (key == "StartID") {
        ids.StartID = integer(table, key, member);
      } else if (key == "EndID") {
        ids.EndID = integer(table, key, member);
      } else {
        sys::Fail("файл %s, таблица %s, ключ %s: неизвестный ключ", path_, table, key);
      }
    }
    return ids;
  }

  // An optional minus sign and at least one digit: the text SQLite gives for an integer key.
  static bool isDecimal(std::string_view key) {
    if (key.starts_with('-')) key.remove_prefix(1);
    return !key.empty() &&
           std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  int64_t integer(const std::string& table, const std::string& key, const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
    } else if (value.is_number_integer()) {
      return value.get<int64_t>();
    }
    sys::Fail("файл %s, таблица %s, ключ %s: ожидалось целое число в пределах 64 бит, а не %s",
              path_, table, key, value.dump());
  }

  const std::string& path_;
  std::vector<std::set<std::string>> seen_;  // member names of each open object
  std::string table_;                        // the table being read
};

// Reads a sound "codes.json" in one streaming pass, keeping each identifier pair as two
// numbers: the tree CodesReader builds, with its record of the names seen, takes some two
// hundred bytes per identifier, hundreds of megabytes for a large fleet. It accepts exactly
// what CodesReader accepts and gives the same correspondence; at the first thing it does
// not accept it gives up, and CodesReader reads the file again to say what is wrong, in
// its own words and order.
class QuickCodesReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::map<std::string, Ids>> Read(std::string_view text) {
    bool parsed = false;
    try {
      parsed = nlohmann::json::sax_parse(text.begin(), text.end(), this);
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    if (!parsed || failed_) return std::nullopt;
    return std::move(read_);
  }

  bool null() override { return fail(); }
  bool boolean(bool) override { return fail(); }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail();
    return integer(static_cast<int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return fail(); }
  bool string(string_t&) override { return fail(); }
  bool binary(binary_t&) override { return fail(); }
  bool start_array(std::size_t) override { return fail(); }
  bool end_array() override { return fail(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

  bool start_object(std::size_t) override {
    switch (depth_++) {
      case 0:
        return true;
      case 1:
        if (table_ == nullptr) return fail();
        return true;
      case 2:
        if (member_ != Member::kIds) return fail();
        numbers_.clear();
        others_.clear();
        return true;
      default:
        return fail();
    }
  }

  bool end_object() override {
    switch (--depth_) {
      case 2:
        return finishIds();
      case 1:
        table_ = nullptr;
        members_seen_ = 0;
        return true;
      default:
        return true;
    }
  }

  bool key(string_t& name) override {
    switch (depth_) {
      case 1: {
        if (std::find(std::begin(kOldTables), std::end(kOldTables), name) == std::end(kOldTables) ||
            read_.count(name) > 0) {
          return fail();
        }
        table_ = &read_[name];
        return true;
      }
      case 2: {
        member_ = name == "Ids"       ? Member::kIds
                  : name == "StartID" ? Member::kStartID
                  : name == "EndID"   ? Member::kEndID
                                      : Member::kNone;
        auto bit = 1u << static_cast<unsigned>(member_);
        if (member_ == Member::kNone || (members_seen_ & bit) != 0) return fail();
        members_seen_ |= bit;
        return true;
      }
      case 3:
        key_ = name;
        return true;
      default:
        return fail();
    }
  }

 private:
  enum class Member { kIds, kStartID, kEndID, kNone };

  bool fail() {
    failed_ = true;
    return false;
  }

  bool integer(int64_t value) {
    if (depth_ == 2 && member_ == Member::kStartID) {
      table_->StartID = value;
    } else if (depth_ == 2 && member_ == Member::kEndID) {
      table_->EndID = value;
    } else if (depth_ == 3) {
      // An old identifier is a decimal number, with a minus sign at most.
      std::string_view digits(key_);
      if (digits.starts_with('-')) digits.remove_prefix(1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail();
      }
      int64_t number = 0;
      auto [end, ec] = std::from_chars(key_.data(), key_.data() + key_.size(), number);
      if (ec == std::errc() && end == key_.data() + key_.size() && number >= 0 &&
          std::to_string(number) == key_) {
        numbers_.emplace_back(number, value);
      } else {
        others_.emplace_back(key_, value);
      }
    } else {
      return fail();
    }
    return true;
  }

  // The pairs of one "Ids" object, checked for a name given twice and stored.
  bool finishIds() {
    std::sort(numbers_.begin(), numbers_.end());
    for (size_t i = 1; i < numbers_.size(); ++i) {
      if (numbers_[i].first == numbers_[i - 1].first) return fail();
    }
    std::sort(others_.begin(), others_.end());
    for (size_t i = 1; i < others_.size(); ++i) {
      if (others_[i].first == others_[i - 1].first) return fail();
    }
    IdMap& ids = table_->Ids;
    for (const auto& [old_id, new_id] : numbers_) ids.SetNumber(old_id, new_id);
    for (const auto& [old_id, new_id] : others_) ids.Set(old_id, new_id);
    numbers_.clear();
    numbers_.shrink_to_fit();
    others_.clear();
    return true;
  }

  std::map<std::string, Ids> read_;
  bool failed_ = false;
  int depth_ = 0;
  Ids* table_ = nullptr;  // the table being read
  Member member_ = Member::kNone;
  unsigned members_seen_ = 0;
  std::string key_;
  std::vector<std::pair<int64_t, int64_t>> numbers_;  // plain numbers of the open "Ids"
  std::vector<std::pair<std::string, int64_t>> others_;
};

}  // namespace

void ParseCodes(std::string_view text, const std::string& path) {
  std::optional<std::map<std::string, Ids>> quick = QuickCodesReader().Read(text);
  if (!quick) return ParseCodesStrictly(text, path);
  for (auto& [table, ids] : *quick) IdsByTable[table] = std::move(ids);
}

void ParseCodesStrictly(std::string_view text, const std::string& path) {
  std::map<std::string, Ids> read = CodesReader(path).Read(text);
  for (auto& [table, ids] : read) IdsByTable[table] = std::move(ids);
}

void ReadCodes(const std::string& path) { ParseCodes(storage::ReadWholeFile(path), path); }

}  // namespace motrek
