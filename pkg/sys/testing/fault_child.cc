// A program for the tests of the fault injection: in the directory its argument names it
// creates the file "f", writes it three times, forces it to the disk, renames it to "g" and
// removes that, telling each step done on its standard output, and at the end the
// interruption recorded, if any. A failure is told on the standard output and ends it with 1.
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/sys/error.h"
#include "pkg/sys/fault.h"
#include "pkg/sys/os.h"

namespace {

void done(const char* step) {
  std::printf("%s\n", step);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = sys::Arguments(argc, argv);
  sys::SetUpStdStreams();
  sys::fault::Start();
  sys::CatchInterrupts();
  if (args.size() != 2) return 2;
  const std::string f = sys::JoinPath(args[1], "f"), g = sys::JoinPath(args[1], "g");
  try {
    sys::File file(f, sys::File::Mode::kCreate);
    done("create");
    for (int i = 0; i < 3; ++i) {
      file.WriteAll("abc");
      done("write");
    }
    file.Sync();
    done("sync");
    file.Close();
    sys::RenameReplacing(f, g);
    done("rename");
    sys::RemoveFile(g);
    done("remove");
  } catch (const sys::Failure& e) {
    std::printf("%s\n", e.what());
    return 1;
  }
  if (!sys::InterruptSignal().empty()) {
    std::printf("interrupted by %s\n", std::string(sys::InterruptSignal()).c_str());
  }
  return 0;
}
