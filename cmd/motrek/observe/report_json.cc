/*
 * Turns a run's Data into one indented JSON document and hands it to a caller's sink piece by
 * piece. Small encoders each build one fragment as an ordered JSON value, and the streaming Encode
 * walks a fixed list of top-level members, dumping each one before it builds most of the next. The
 * per-table copies take their own path, so that one copy's skipped rows at a time are held as
 * JSON. Verdicts, reason codes and texts come from shared helper functions, and the encoders read
 * Data without changing it.
 */
#include "cmd/motrek/observe/report_json.h"

#include <nlohmann/json.hpp>

#include "cmd/motrek/observe/next_step.h"
#include "cmd/motrek/observe/reasons.h"

namespace motrek::report {
namespace {

using Json = nlohmann::ordered_json;

// The macro has to expand to a string literal, since nothing else can initialise this array.
constexpr char kVersion[] = MOTREK_VERSION;

// A brace list of pairs that each start with a string becomes a JSON object; ordered_json keeps
// the members in the order written here.
Json encodeSample(const Sample& sample) {
  return {{"count", sample.count}, {"old_ids", sample.old_ids}};
}

// What was stored in place of a value: nothing (its row was dropped), 0, or the value itself.
enum class Stored { kNothing, kZero, kAsRead };

// The values kept, each with its rows, then the rows of the values that were not kept.
Json encodeValueList(const Values& values, Stored stored) {
  // Starts as an explicit array so that no kept values give [] rather than null; the other lists
  // here do the same.
  Json list = Json::array();
  for (const auto& [value, sample] : values.kept) {
    Json entry = {{"value", value}, {"count", sample.count}, {"old_ids", sample.old_ids}};
    // For the value "7", kZero adds "stored": "0", kAsRead adds "stored": "7", and kNothing leaves
    // the member out. The zero is written as a string, like the values themselves.
    if (stored != Stored::kNothing) entry["stored"] = stored == Stored::kZero ? "0" : value;
    list.push_back(std::move(entry));
  }
  return list;
}

// Unknown combo values (`stored` kZero) or dates left as read (kAsRead), by old column.
Json encodeValues(const std::map<std::string, ValueCounts>& map, Stored stored) {
  Json list = Json::array();
  for (const auto& [_, vc] : map) {
    // Anything but kZero takes the date branch, so a further kind of stored value would need its
    // own reason here. The combo reason depends on the entry's combo; the date reason is the same
    // for every entry.
    Reason why = stored == Stored::kZero ? UnknownComboReason(vc.combo) : DateKeptReason();
    list.push_back({{"old_table", vc.old_table},
                    {"column", vc.column},
                    {"target_column", vc.target_column},
                    {"conversion", vc.conversion},
                    {"combo", vc.combo},
                    {"code", why.code},
                    {"text", why.text},
                    {"rows", vc.values.Rows()},
                    {"values", encodeValueList(vc.values, stored)},
                    {"other_values", encodeSample(vc.values.others)}});
  }
  return list;
}

Json encodeOptions(const Options& o) {
  return {{"db", o.db}, {"o", o.o}, {"b", o.b}, {"i", o.i}, {"ni", o.ni}};
}

// A null means "not known yet", which a reader must keep apart from false. Both the run and the
// reconciliation members use this, so the two cannot disagree within one document.
Json soundOrNull(const Data& d) { return d.finished ? Json(ReconciliationSound(d)) : Json(); }

Json encodeRun(const Data& d) {
  // The outcome tests `finished` before `failed`: an unfinished run reads "running" whatever
  // `failed` says, and "completed" needs finished set and failed clear.
  Json run = {{"version", kVersion},
              {"started", d.started},
              {"ended", d.ended},
              {"options", encodeOptions(d.options)},
              {"old_db", d.old_db},
              {"target_db", d.target_db},
              {"outcome", !d.finished ? "running"
                          : d.failed  ? "failed"
                                      : "completed"},
              {"verdict", Verdict(d)},
              {"interrupted_by", d.interrupted},
              // Not known before the run's end: a report written at its start claims nothing.
              {"reconciliation_sound", soundOrNull(d)},
              {"next_step", NextStep(d)}};
  // The "failure" member exists just for a failed run, so a reader must test for its presence. The
  // code and text are derived from the message together with what interrupted the run, while the
  // message itself is passed on unchanged.
  if (d.failed) {
    const Where& w = d.failure;
    Reason why = FailureReason(d.message, d.interrupted);
    run["failure"] = {{"message", d.message}, {"code", why.code},         {"text", why.text},
                      {"stage", w.stage},     {"old_table", w.old_table}, {"old_id", w.old_id},
                      {"column", w.column},   {"value", w.value}};
    // "rolled_back" is left out, not written as an empty list, when no rows are recorded as rolled
    // back.
    if (!d.rolled_back.empty()) {
      Json lost = Json::array();
      for (const RolledBackRows& r : d.rolled_back) {
        lost.push_back({{"from", r.from}, {"rows", r.rows}});
      }
      run["failure"]["rolled_back"] = lost;
    }
  }
  return run;
}

// A table copy's figures; its skipped rows, which grow with the old data, are written apart.
Json encodeCopy(const Copy& c) {
  // This must stay a non-empty object: encodeTables cuts the closing brace off its dump and
  // continues the same object with "skipped".
  return {{"old_table", c.old_table},  {"target_table", c.target_table}, {"rows_read", c.read},
          {"rows_written", c.written}, {"rows_skipped", c.skipped},      {"seconds", c.seconds},
          {"finished", c.finished}};
}

Json encodeTally(const Tally& tally) {
  Json tables = Json::array();
  for (const auto& [table, sample] : tally.by_table) {
    tables.push_back({{"table", table}, {"count", sample.count}, {"old_ids", sample.old_ids}});
  }
  return tables;
}

// The groups every listed attachment ends in, in the order an administrator asks about them.
Json encodeAttachmentGroups(const Data& d) {
  const Attachments& a = d.attachments;
  // Failures are held as a flat list, so they are tallied by table here to give their group the
  // same shape as the others.
  Tally failed;
  for (const auto& f : a.failed) failed.Add(f.table, f.id);
  Json groups = Json::array();
  for (const AttachmentGroup& g : AttachmentGroups(d)) {
    // The failed group is recognised by its code and takes the local tally; a change to that code
    // must be made here too. A group with a null tally still gets its count, with an empty
    // "by_table".
    const Tally* tally = g.code == "attachment.failed" ? &failed : g.tally;
    groups.push_back({{"code", g.code},
                      {"text", g.text},
                      {"count", g.count},
                      {"by_table", tally ? encodeTally(*tally) : Json::array()}});
  }
  return groups;
}

Json encodeAttachments(const Data& d) {
  const Attachments& a = d.attachments;
  Json failed = Json::array();
  for (const auto& f : a.failed) {
    Reason why = PhotoFailureReason(f.reason);
    // An empty string becomes null, so a reader can tell "nothing recorded" from a text without
    // comparing lengths.
    auto text_or_null = [](const std::string& text) {
      return text.empty() ? Json(nullptr) : Json(text);
    };
    failed.push_back({{"table", f.table},
                      {"id", f.id},
                      {"title", f.title},
                      {"source_file", f.source_file},
                      {"reason", f.reason},
                      {"code", why.code},
                      {"text", why.text},
                      {"kept_as", text_or_null(f.kept_as)},
                      {"keep_error", text_or_null(f.keep_error)}});
  }
  return {{"ran", a.ran},
          {"listed", a.listed},
          {"photos", a.photos},
          {"documents", a.documents},
          {"failed", failed},
          {"bytes_read", a.bytes_read},
          {"bytes_stored", a.bytes_stored},
          {"groups", encodeAttachmentGroups(d)},
          {"not_reached", AttachmentsNotReached(d)},
          {"sound", AttachmentsSound(d)}};
}

Json encodeReconciliation(const Data& d) {
  Json tables = Json::array();
  for (const TableCount& c : d.counts) {
    // A negative count on either side makes the check fail even when the difference fits. With
    // before 10, after 15 and written 5 it is true; with before -1, after 4 and written 5 it is
    // false, although 4 - (-1) is 5.
    bool ok = c.before >= 0 && c.after >= 0 && c.after - c.before == c.written;
    tables.push_back({{"stage", c.stage},
                      {"table", c.table},
                      {"before", c.before},
                      {"after", c.after},
                      {"written", c.written},
                      {"ok", ok}});
  }
  Json old_tables = Json::array();
  for (const Copy& c : d.copies) {
    // A copy that did not finish has partial figures, so it is left out of this comparison; it
    // still appears under "tables" and in the summary.
    if (!c.finished) continue;
    old_tables.push_back({{"old_table", c.old_table},
                          {"target_table", c.target_table},
                          {"rows", c.read},
                          {"with_correspondence", c.written},
                          {"skipped_with_reason", c.skipped}});
  }
  return {{"target_tables", tables},
          {"old_tables", old_tables},
          {"mismatches", d.mismatches},
          {"sound", soundOrNull(d)}};
}

// The figures the console's closing table shows, and the rows each target table gained.
Json encodeSummary(const Data& d) {
  Json copies = Json::array();
  int64_t read = 0, written = 0, skipped = 0;
  for (const Copy& c : d.copies) {
    copies.push_back({{"old_table", c.old_table},
                      {"target_table", c.target_table},
                      {"rows_read", c.read},
                      {"rows_written", c.written},
                      {"rows_skipped", c.skipped},
                      {"seconds", c.seconds}});
    // The totals include unfinished copies, so they can exceed the sum of the rows listed under
    // the reconciliation's "old_tables".
    read += c.read;
    written += c.written;
    skipped += c.skipped;
  }
  Json tables = Json::array();
  for (const auto& [table, rows] : RowsAdded(d)) {
    tables.push_back({{"table", table}, {"rows_added", rows}});
  }
  // The total time is the sum over the stages, not over the copies, whose own seconds are listed
  // separately above.
  double seconds = 0;
  for (const StageTime& s : d.stages) seconds += s.seconds;
  return {{"copies", copies},
          {"rows_read", read},
          {"rows_written", written},
          {"rows_skipped", skipped},
          {"target_tables", tables},
          {"photos", d.attachments.photos},
          {"documents", d.attachments.documents},
          {"attachments_failed", d.attachments.failed.size()},
          {"seconds", seconds}};
}

Json encodeStages(const Data& d) {
  Json stages = Json::array();
  for (const StageTime& s : d.stages) {
    stages.push_back({{"name", s.name}, {"seconds", s.seconds}, {"ended", s.ended}});
  }
  return stages;
}

// `value` as a dump with an indent of two placed at `depth` levels: a dump holds no line
// break inside a string, so every line break is followed by the depth's indent.
std::string dumpAt(const Json& value, int depth) {
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // The first line gets no indent, because the caller has already written what precedes it. At
    // depth 2 each later line moves right by four spaces.
    if (c == '\n') out.append(static_cast<size_t>(2 * depth), ' ');
  }
  return out;
}

// The "tables" member: each copy as encodeCopy gives it, with its skipped rows appended one
// at a time.
void encodeTables(const Data& d, const std::function<void(std::string_view)>& out) {
  // Written apart so that an empty list comes out as [], the way dump writes it, and not as
  // brackets around a blank line.
  if (d.copies.empty()) {
    out("[]");
    return;
  }
  out("[\n");
  for (size_t i = 0; i < d.copies.size(); ++i) {
    const Copy& c = d.copies[i];
    std::string copy = dumpAt(encodeCopy(c), 2);
    // At depth 2 the dump ends in a line break, four spaces and a brace. Cutting those six
    // characters reopens the object, so "skipped" can follow as one more member; the brace is
    // written back after it. The literal must match the depth given to dumpAt.
    copy.resize(copy.size() - std::string_view("\n    }").size());
    out(i == 0 ? "    " : ",\n    ");
    out(copy);
    out(",\n      \"skipped\": ");
    // Built anew for each copy and released before the next, which keeps memory to the skipped
    // rows of one table.
    Json skipped = Json::array();
    for (const auto& [text, reason] : c.skips) {
      Reason why = SkipReasonOf(reason.conversion, reason.column);
      // "reason" is the key the skips are grouped under, while "code" and "text" come from the
      // conversion and column.
      skipped.push_back({{"reason", text},
                         {"code", why.code},
                         {"text", why.text},
                         {"conversion", reason.conversion},
                         {"column", reason.column},
                         {"count", reason.rows.count},
                         {"old_ids", reason.rows.old_ids},
                         {"values", encodeValueList(reason.values, Stored::kNothing)},
                         {"other_values", encodeSample(reason.values.others)}});
    }
    out(dumpAt(skipped, 3));
    out("\n    }");
  }
  out("\n  ]");
}

}  // namespace

// Each piece passed to `out` may view a temporary that dies when the call returns, so the sink
// must write or copy it at once. The pieces form valid JSON only when joined in order, up to the
// closing brace.
void Encode(const Data& d, const std::function<void(std::string_view)>& out) {
  Json refs = Json::array();
  for (const auto& [table, names] : d.refs_added) {
    // The count is taken from the list of names, so the two always agree.
    refs.push_back({{"table", table}, {"rows_added", names.size()}, {"names", names}});
  }
  Json rewrites = Json::array();
  for (const Rewrite& r : d.rewrites) {
    rewrites.push_back(
        {{"table", r.table}, {"field", r.field}, {"ids_of", r.ids}, {"rows_changed", r.changed}});
  }
  Json groups = Json::array();
  for (const Group& g : d.groups) {
    groups.push_back({{"target_table", g.target_table},
                      {"old_table", g.old_table},
                      {"kind", g.kind},
                      {"kind_name", GroupKindName(g)},
                      {"rows_written", g.written}});
  }
  // The order here is the order in the document. The empty function for "tables" marks the member
  // that is streamed by encodeTables rather than built as one value. The lambdas hold references
  // to `d` and the lists above, which is fine because they run before this function returns.
  const std::pair<const char*, std::function<Json()>> members[] = {
      {"run", [&] { return encodeRun(d); }},
      {"tables", nullptr},
      {"unknown_combo_values", [&] { return encodeValues(d.unknown_combos, Stored::kZero); }},
      {"dates_left_unconverted", [&] { return encodeValues(d.dates_kept, Stored::kAsRead); }},
      {"references_added", [&] { return refs; }},
      {"link_rewrites", [&] { return rewrites; }},
      {"insurance_and_inspections", [&] { return groups; }},
      {"attachments", [&] { return encodeAttachments(d); }},
      {"reconciliation", [&] { return encodeReconciliation(d); }},
      {"summary", [&] { return encodeSummary(d); }},
      {"stages", [&] { return encodeStages(d); }},
  };
  // The first separator opens the root object and later ones put a comma after the previous
  // member; both end with the quote that opens the name.
  const char* separator = "{\n  \"";
  for (const auto& [name, encode] : members) {
    out(separator);
    separator = ",\n  \"";
    out(name);
    out("\": ");
    if (encode) {
      // The value sits one level inside the root object, hence depth 1.
      out(dumpAt(encode(), 1));
    } else {
      encodeTables(d, out);
    }
  }
  out("\n}\n");
}

// Collects the same pieces into one string, so the text is identical to the streamed form but is
// held in memory whole.
std::string Encode(const Data& d) {
  std::string text;
  Encode(d, [&](std::string_view piece) { text += piece; });
  return text;
}
}  // namespace motrek::report
