#pragma once

// What the stages of a run tell about their work, as events of one small interface. The
// stages know nothing of who listens: the run report, the progress line and the
// reconciliation each implement the interface, and Observers hands every event to all of
// them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace motrek {

// A stage of the run begins.
struct StageStart {
  std::string name;                  // names the stage in the report and in a failure
  std::vector<std::string> tables;   // the target tables it writes
  std::string progress{};            // the progress line's title; empty: no progress line
  std::function<int64_t()> total{};  // the items the progress line counts to, -1 unknown;
                                     // asked only when the line is drawn
  std::function<int64_t()> done{};   // the items done so far, asked when the line is drawn;
                                     // empty: the old rows read and the rows rewritten
  // The bytes of the items in all, -1 unknown: the time left is then reckoned by the bytes
  // of the attachments stored (PhotoStored, DocumentStored) rather than by the items.
  std::function<int64_t()> bytes_total{};
};

// A row dropped by a conversion: the conversion, the old column and the value it met.
struct SkipSeen {
  std::string_view conversion, column, value;
};

// One value that a conversion met and left as it was, or could not find.
struct ValueSeen {
  std::string_view old_table, column, target_column, conversion, combo, value;
};

// A photo the target refused: the old table ("cars"), the attachment's id, title and source
// file as the photo database holds them, the reason the target's write gave, and where its
// bytes were kept: the path relative to the old database's directory, or, when they could
// not be, why not.
struct PhotoFailure {
  std::string_view table{}, id{}, title{}, source_file{}, reason{};
  std::string_view kept_as{}, keep_error{};
};

class Observer {
 public:
  virtual ~Observer() = default;

  // The run will go through `stages` stages that have a progress title.
  virtual void Planned(int /*stages*/) {}

  // A stage begins; one that begins ends the one before it.
  virtual void StageBegin(const StageStart&) {}
  virtual void StageEnd() {}

  // The open stage got on with its work (a row, a block of rows): the moment for the progress
  // line to show it.
  virtual void Working() {}

  // A copy of the old table into the target table, inside its stage; `records` when it
  // records the correspondence of the old table. CopyEnd: it ran to its last row.
  virtual void CopyBegin(const std::string& /*old_table*/, const std::string& /*target_table*/,
                         bool /*records*/) {}
  virtual void CopyEnd() {}

  // The insurance or inspection rows of one kind of one old vehicle table.
  virtual void GroupBegin(const std::string& /*target_table*/, const std::string& /*old_table*/,
                          int /*kind*/) {}

  // The old table whose rows are read from now on.
  virtual void OldTable(const std::string& /*table*/) {}

  // One old row read (its old id), then written, or dropped for `reason`.
  virtual void RowRead(const std::string& /*old_id*/) {}
  virtual void RowWritten() {}
  virtual void RowSkipped(const SkipSeen&) {}

  // A conversion of the old column `column` with the value `value` begins; both live until
  // the conversion ends, which Converting(nullptr, nullptr) says.
  virtual void Converting(const std::string* /*column*/, const std::string* /*value*/) {}

  // A combo value without item; a date that stays as it was read.
  virtual void UnknownCombo(const ValueSeen&) {}
  virtual void DateKept(const ValueSeen&) {}

  // A name added to a reference table.
  virtual void RefAdded(const std::string& /*table*/, const std::string& /*name*/) {}

  // A link rewrite of `field` of `table` by the correspondence of the old table `ids`; at its
  // end (also when it failed) the rows it changed. While it runs, `changed` tells the rows it
  // has changed so far.
  virtual void RewriteBegin(const std::string& /*ids*/, const std::string& /*table*/,
                            const std::string& /*field*/,
                            const std::function<int64_t()>& /*changed*/) {}
  virtual void RewriteEnd(const std::string& /*ids*/, const std::string& /*table*/,
                          const std::string& /*field*/, int64_t /*changed*/) {}

  // The attachment transfer into the file storage in `storage_dir`, and what became of each.
  virtual void AttachmentsBegin(const std::string& /*storage_dir*/) {}
  virtual void PhotoStored(int64_t /*bytes*/) {}
  virtual void PhotoFailed(const PhotoFailure&) {}
  virtual void DocumentStored(const std::string& /*doc_table*/, int64_t /*bytes*/) {}
  // The attachment read last (RowRead) has no content and is passed over; or has no owner in
  // the correspondence, and what is stored of it next is linked to no record.
  virtual void AttachmentEmpty() {}
  virtual void AttachmentWithoutOwner() {}
  // An attachment of the photo table `table` ("cars_ph") that an earlier run stored, passed
  // over.
  virtual void AttachmentAlreadyStored(const std::string& /*table*/, const std::string& /*id*/) {}

  // The open stage's transaction committed: everything told so far is in the database.
  virtual void Committed() {}
  // The open stage's rows since its last commit are not in the database: the engine rolled
  // the transaction back on its own with a failed statement, or its commit failed.
  virtual void RolledBack() {}

  // The line that ends the run, as the log wrote it.
  virtual void Failed(std::string_view /*line*/) {}

  // The log wrote a warning.
  virtual void Warned() {}
};

// Hands each event to every observer added, in the order they were added.
class Observers : public Observer {
 public:
  void Add(Observer* observer) { all_.push_back(observer); }

  void Planned(int stages) override {
    for (Observer* o : all_) o->Planned(stages);
  }
  void StageBegin(const StageStart& s) override {
    for (Observer* o : all_) o->StageBegin(s);
  }
  void StageEnd() override {
    for (Observer* o : all_) o->StageEnd();
  }
  void Working() override {
    for (Observer* o : all_) o->Working();
  }
  void CopyBegin(const std::string& old_table, const std::string& target_table,
                 bool records) override {
    for (Observer* o : all_) o->CopyBegin(old_table, target_table, records);
  }
  void CopyEnd() override {
    for (Observer* o : all_) o->CopyEnd();
  }
  void GroupBegin(const std::string& target_table, const std::string& old_table,
                  int kind) override {
    for (Observer* o : all_) o->GroupBegin(target_table, old_table, kind);
  }
  void OldTable(const std::string& table) override {
    for (Observer* o : all_) o->OldTable(table);
  }
  void RowRead(const std::string& old_id) override {
    for (Observer* o : all_) o->RowRead(old_id);
  }
  void RowWritten() override {
    for (Observer* o : all_) o->RowWritten();
  }
  void RowSkipped(const SkipSeen& skip) override {
    for (Observer* o : all_) o->RowSkipped(skip);
  }
  void Converting(const std::string* column, const std::string* value) override {
    for (Observer* o : all_) o->Converting(column, value);
  }
  void UnknownCombo(const ValueSeen& v) override {
    for (Observer* o : all_) o->UnknownCombo(v);
  }
  void DateKept(const ValueSeen& v) override {
    for (Observer* o : all_) o->DateKept(v);
  }
  void RefAdded(const std::string& table, const std::string& name) override {
    for (Observer* o : all_) o->RefAdded(table, name);
  }
  void RewriteBegin(const std::string& ids, const std::string& table, const std::string& field,
                    const std::function<int64_t()>& changed) override {
    for (Observer* o : all_) o->RewriteBegin(ids, table, field, changed);
  }
  void RewriteEnd(const std::string& ids, const std::string& table, const std::string& field,
                  int64_t changed) override {
    for (Observer* o : all_) o->RewriteEnd(ids, table, field, changed);
  }
  void AttachmentsBegin(const std::string& storage_dir) override {
    for (Observer* o : all_) o->AttachmentsBegin(storage_dir);
  }
  void PhotoStored(int64_t bytes) override {
    for (Observer* o : all_) o->PhotoStored(bytes);
  }
  void PhotoFailed(const PhotoFailure& failure) override {
    for (Observer* o : all_) o->PhotoFailed(failure);
  }
  void DocumentStored(const std::string& doc_table, int64_t bytes) override {
    for (Observer* o : all_) o->DocumentStored(doc_table, bytes);
  }
  void AttachmentEmpty() override {
    for (Observer* o : all_) o->AttachmentEmpty();
  }
  void AttachmentWithoutOwner() override {
    for (Observer* o : all_) o->AttachmentWithoutOwner();
  }
  void AttachmentAlreadyStored(const std::string& table, const std::string& id) override {
    for (Observer* o : all_) o->AttachmentAlreadyStored(table, id);
  }
  void Committed() override {
    for (Observer* o : all_) o->Committed();
  }
  void RolledBack() override {
    for (Observer* o : all_) o->RolledBack();
  }
  void Failed(std::string_view line) override {
    for (Observer* o : all_) o->Failed(line);
  }
  void Warned() override {
    for (Observer* o : all_) o->Warned();
  }

 private:
  std::vector<Observer*> all_;
};

// While it lives, a failure is reported with this column and value.
class ConvertingScope {
 public:
  ConvertingScope(Observer& observer, const std::string& column, const std::string& value)
      : observer_(observer) {
    observer_.Converting(&column, &value);
  }
  ~ConvertingScope() { observer_.Converting(nullptr, nullptr); }
  ConvertingScope(const ConvertingScope&) = delete;
  ConvertingScope& operator=(const ConvertingScope&) = delete;

 private:
  Observer& observer_;
};

}  // namespace motrek
