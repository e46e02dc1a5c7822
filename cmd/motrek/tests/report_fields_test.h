#pragma once

// The fields of "motrek-report.json" as doc/report-fields.md documents them, and a check that
// a report holds no field the document does not name, and every field its outcome must have.
// A field is named by its path: members joined by ".", "[]" for the elements of an array
// ("tables[].skipped[].code"). The document names each as a backticked path.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cmd/motrek/testing/tool.h"

namespace motrek::testing {

// Every path the document names, with the members and arrays each lies in.
inline std::set<std::string> DocumentedReportFields() {
  std::string doc = ReadFile(MOTREK_REPORT_FIELDS);
  std::set<std::string> paths;
  static const std::regex kPath(R"(`([a-z_]+(\[\])?(\.[a-z_]+(\[\])?)*)`)");
  for (std::sregex_iterator it(doc.begin(), doc.end(), kPath), end; it != end; ++it) {
    // A field documents the members and arrays it lies in.
    std::string path = (*it)[1];
    for (size_t at = 0; (at = path.find_first_of(".[", at)) != std::string::npos; ++at) {
      paths.insert(path.substr(0, at));
      if (path[at] == '[') paths.insert(path.substr(0, at + 2));
    }
    paths.insert(path);
  }
  return paths;
}

// Every path in `value`, each member and each array's elements.
inline void ReportFieldPaths(const nlohmann::json& value, const std::string& prefix,
                             std::set<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      std::string path = prefix.empty() ? key : prefix + "." + key;
      out.insert(path);
      ReportFieldPaths(member, path, out);
    }
  } else if (value.is_array()) {
    for (const nlohmann::json& element : value) ReportFieldPaths(element, prefix + "[]", out);
  }
}

// The report holds only documented fields, and at least those of `required`.
inline void ExpectDocumentedReport(const nlohmann::json& report,
                                   const std::vector<std::string>& required) {
  std::set<std::string> documented = DocumentedReportFields();
  ASSERT_FALSE(documented.empty()) << "no documented field in " << MOTREK_REPORT_FIELDS;
  std::set<std::string> present;
  ReportFieldPaths(report, "", present);
  for (const std::string& path : present) {
    EXPECT_TRUE(documented.count(path)) << "undocumented report field: " << path;
  }
  for (const std::string& path : required) {
    EXPECT_TRUE(documented.count(path)) << "required but undocumented: " << path;
    EXPECT_TRUE(present.count(path)) << "missing report field: " << path;
  }
}

// The fields every report has, whatever its outcome.
inline const std::vector<std::string> kReportFieldsAlways = {"run.version",
                                                             "run.started",
                                                             "run.ended",
                                                             "run.options.db",
                                                             "run.outcome",
                                                             "run.verdict",
                                                             "run.interrupted_by",
                                                             "run.reconciliation_sound",
                                                             "run.next_step",
                                                             "tables",
                                                             "unknown_combo_values",
                                                             "dates_left_unconverted",
                                                             "references_added",
                                                             "link_rewrites",
                                                             "insurance_and_inspections",
                                                             "attachments.listed",
                                                             "attachments.groups",
                                                             "attachments.sound",
                                                             "reconciliation.sound",
                                                             "reconciliation.mismatches",
                                                             "summary.target_tables",
                                                             "summary.copies",
                                                             "stages"};

// And those of a run that failed or was stopped.
inline const std::vector<std::string> kReportFieldsFailed = {
    "run.failure.message", "run.failure.code", "run.failure.text", "run.failure.stage"};

}  // namespace motrek::testing
