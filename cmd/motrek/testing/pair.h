#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/motrek/testing/tool.h"

namespace motrek::testing {

// A scratch directory holding a stand-in target program directory and an old database made
// by the sample tool, with the tool run on them. For the test binary that knows where the
// two programs are (MOTREK_BINARY, MOTREK_SAMPLE_BINARY).
class SamplePairTest : public ::testing::Test {
 protected:
  // The stand-in target and the old database of `vehicles` vehicles, with `photos` above 0
  // also the photo database beside it.
  void makePair(int vehicles, int photos) {
    ToolResult made =
        MakeSamplePair(MOTREK_SAMPLE_BINARY, prog_, old_, vehicles, photos, dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // Runs the tool on the pair, `more` after "-db" and "-o".
  ToolResult motrek(const std::vector<std::string>& more) {
    std::vector<std::string> all = {"-db", old_, "-o", prog_};
    all.insert(all.end(), more.begin(), more.end());
    return RunTool(MOTREK_BINARY, all, dir_.path());
  }

  TempDir dir_;
  const std::string old_ = dir_ / "avto.db";
  const std::string photo_ = dir_ / "avto.photo";
  const std::string prog_ = dir_ / "prog";
};

}  // namespace motrek::testing
