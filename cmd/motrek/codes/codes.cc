#include "cmd/motrek/codes/codes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "pkg/storage/file.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {

namespace {

// Writes the text of "codes.json" to `out` a piece at a time, as nlohmann's dump with an
// indent of three would: the correspondence of a large fleet is millions of identifiers,
// which a JSON tree and a whole text in memory would take several times over.
class CodesWriter {
 public:
  // `written`, when given, learns after each piece how many identifiers are written.
  CodesWriter(const std::map<std::string, Ids>& ids_by_table,
              std::function<void(std::string_view)> out, std::function<void(int64_t)> written = {})
      : ids_by_table_(ids_by_table), out_(std::move(out)), written_(std::move(written)) {}

  void Write() {
    if (ids_by_table_.empty()) {
      put("{}");
      flush();
      return;
    }
    put("{\n");
    const char* separator = "";
    for (const auto& [table, ids] : ids_by_table_) {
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
          ++entries_;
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
    if (written_) written_(entries_);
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

  const std::map<std::string, Ids>& ids_by_table_;
  std::function<void(std::string_view)> out_;
  std::function<void(int64_t)> written_;
  std::string buffer_;
  int64_t entries_ = 0;
};

}  // namespace

std::string EncodeCodes(const Identifiers& ids) {
  std::string text;
  CodesWriter(ids.IdsByTable, [&](std::string_view piece) { text += piece; }).Write();
  return text;
}

void WriteCodes(const Identifiers& ids, const std::string& path,
                std::function<void(int64_t)> written) {
  // Data, not a program: no execute bits, whatever the storage's own files get.
  storage::FileWriter file(path, 0666);
  CodesWriter(
      ids.IdsByTable, [&](std::string_view piece) { file.Write(piece); }, std::move(written))
      .Write();
  file.Close();
}

int64_t CodesCount(const Identifiers& ids) {
  int64_t count = 0;
  for (const auto& [table, table_ids] : ids.IdsByTable) {
    count += static_cast<int64_t>(table_ids.Ids.size());
  }
  return count;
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
        // An old identifier is any text: the key of a row whose id is NULL is "", and old
        // tables may hold ids such as "A-12".
        for (const auto& [old_id, new_id] : member.items()) {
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
    return read([&] { return nlohmann::json::sax_parse(text.begin(), text.end(), this); });
  }
  // The same from a stream, read in pieces: the file's text is never whole in memory.
  std::optional<std::map<std::string, Ids>> Read(std::istream& in) {
    return read([&] { return nlohmann::json::sax_parse(in, this); });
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

  template <typename Parse>
  std::optional<std::map<std::string, Ids>> read(Parse parse) {
    bool parsed = false;
    try {
      parsed = parse();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
    if (!parsed || failed_) return std::nullopt;
    return std::move(read_);
  }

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
      // Keys that are the decimal text of a non-negative number are kept as numbers; any
      // other text (a sign, leading zeros, letters, the empty text) as it is.
      int64_t number = 0;
      auto [end, ec] = std::from_chars(key_.data(), key_.data() + key_.size(), number);
      if (!key_.empty() && ec == std::errc() && end == key_.data() + key_.size() && number >= 0 &&
          std::to_string(number) == key_) {
        // Byte order puts "1000001" right after "1000000": ids that go up by one on both
        // sides are kept as one run, a few bytes for each ten.
        if (!numbers_.empty() && numbers_.back().old_id + numbers_.back().count == number &&
            numbers_.back().new_id + numbers_.back().count == value) {
          ++numbers_.back().count;
        } else {
          numbers_.push_back({number, value, 1});
        }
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
    std::sort(numbers_.begin(), numbers_.end(),
              [](const Run& a, const Run& b) { return a.old_id < b.old_id; });
    for (size_t i = 1; i < numbers_.size(); ++i) {
      if (numbers_[i].old_id < numbers_[i - 1].old_id + numbers_[i - 1].count) return fail();
    }
    std::sort(others_.begin(), others_.end());
    for (size_t i = 1; i < others_.size(); ++i) {
      if (others_[i].first == others_[i - 1].first) return fail();
    }
    IdMap& ids = table_->Ids;
    for (const Run& run : numbers_) {
      for (int64_t k = 0; k < run.count; ++k) ids.SetNumber(run.old_id + k, run.new_id + k);
    }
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
  // Old ids old_id .. old_id + count - 1 to new_id .. new_id + count - 1.
  struct Run {
    int64_t old_id, new_id, count;
  };
  std::vector<Run> numbers_;  // the plain numbers of the open "Ids", in runs
  std::vector<std::pair<std::string, int64_t>> others_;
};

}  // namespace

void ParseCodes(std::string_view text, const std::string& path, Identifiers& into) {
  std::optional<std::map<std::string, Ids>> quick = QuickCodesReader().Read(text);
  if (!quick) return ParseCodesStrictly(text, path, into);
  for (auto& [table, ids] : *quick) into.IdsByTable[table] = std::move(ids);
}

void ParseCodesStrictly(std::string_view text, const std::string& path, Identifiers& into) {
  std::map<std::string, Ids> read = CodesReader(path).Read(text);
  for (auto& [table, ids] : read) into.IdsByTable[table] = std::move(ids);
}

void ReadCodes(const std::string& path, Identifiers& into) {
  // A large fleet's file runs to tens of megabytes: a sound one is read as it streams in,
  // and only one that is not is read whole, for the strict reader to word what is wrong.
  {
    std::ifstream in(sys::FsPath(path), std::ios::binary);
    std::optional<std::map<std::string, Ids>> quick;
    if (in) quick = QuickCodesReader().Read(in);
    if (quick) {
      for (auto& [table, ids] : *quick) into.IdsByTable[table] = std::move(ids);
      return;
    }
  }
  ParseCodes(storage::ReadWholeFile(path), path, into);
}

}  // namespace motrek
