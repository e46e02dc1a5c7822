#include "cmd/motrek/observe/report_file.h"

#include "cmd/motrek/observe/report_html.h"
#include "cmd/motrek/observe/report_json.h"
#include "pkg/file/durable.h"
#include "pkg/file/path.h"

namespace motrek::report {
namespace {

bool writePage(const Data& data, const std::string& dir) {
  try {
    file::DurableFile out(file::JoinPath(dir, kPageName), file::Umasked(0666));
    out.Write(RenderHtml(data));
    out.Commit();
    return true;
  } catch (const std::exception&) {
    return false;  // the temporary file is gone with `out`
  }
}

}  // namespace

bool WriteFile(const Data& data, const std::string& dir) {
  bool page = writePage(data, dir);
  try {
    file::DurableFile out(file::JoinPath(dir, kReportName), file::Umasked(0666));
    std::string buffer;
    Encode(data, [&](std::string_view piece) {
      buffer += piece;
      if (buffer.size() >= (1 << 16)) {
        out.Write(buffer);
        buffer.clear();
      }
    });
    out.Write(buffer);
    out.Commit();
    return page;
  } catch (const std::exception&) {
    return false;  // the temporary file is gone with `out`
  }
}

std::string Write(const Data& data, const std::string& dir) {
  try {
    return WriteFile(data, dir) ? file::JoinPath(dir, kPageName) : "";
  } catch (const std::exception&) {
    // The report is an extra: a failure to make it must not change how the run ends.
    return "";
  }
}

}  // namespace motrek::report
