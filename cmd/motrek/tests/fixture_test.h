#pragma once

// What every test of the built tool opens with: where the tool and the sample tool are
// (MOTREK_BINARY, MOTREK_SAMPLE_BINARY, known to this test binary alone), and the helpers
// that run them and read what their runs leave (cmd/motrek/testing) under short names.
// SamplePairTest gives a test a sample pair of its own and runs the tool on it.

#include <filesystem>
#include <string>

#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"

namespace motrek {

namespace fs = std::filesystem;
using testing::kBanner;
using testing::ReadFile;
using testing::RunOnTerminal;
using testing::RunTool;
using testing::SamplePairTest;
using testing::Screen;
using testing::TempDir;
using testing::ToolResult;
using testing::WriteFile;

inline const std::string kTool = MOTREK_BINARY;
inline const std::string kSample = MOTREK_SAMPLE_BINARY;

}  // namespace motrek
