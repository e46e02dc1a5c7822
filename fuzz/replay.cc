// Replays a fuzz target's corpus without libFuzzer: every file named on the command line,
// and every file in a directory named there, is fed once to LLVMFuzzerTestOneInput. A crash
// or a broken property ends the process as it would under the fuzzer; an empty corpus is a
// failure too, so a wrong path cannot pass unnoticed. Like the fuzzer, which fails an input
// that asks for 2 GB at once, the replay caps the process's memory, so that an input that
// makes the code reserve a huge area fails here as well instead of passing untouched.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

// g++ names AddressSanitizer one way, clang another.
#if defined(__SANITIZE_ADDRESS__)
#define REPLAY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REPLAY_ASAN 1
#endif
#endif

namespace {

constexpr rlim_t kMemoryCap = rlim_t{2} << 30;

// AddressSanitizer reserves far more address space for its own bookkeeping; under it the cap
// is its limit on one allocation (below), which ends the process with its report.
void capMemory() {
#if !defined(REPLAY_ASAN)
  rlimit cap{kMemoryCap, kMemoryCap};
  setrlimit(RLIMIT_AS, &cap);
#endif
}

std::vector<std::filesystem::path> inputs(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg = argv[i];
    if (!std::filesystem::is_directory(arg)) {
      files.push_back(arg);
      continue;
    }
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(arg)) {
      if (entry.is_regular_file()) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

}  // namespace

#if defined(REPLAY_ASAN)
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=2048"; }
#endif

int main(int argc, char** argv) {
  capMemory();
  std::vector<std::filesystem::path> files = inputs(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", file.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  std::fprintf(stderr, "replayed %zu inputs\n", files.size());
  return 0;
}
