// Replays inputs through a fuzz target without libFuzzer, so that a build without clang still
// runs every corpus: each file named on the command line, and each file in each directory named
// (in name order), goes through the target once. A crash ends the program as it would under
// libFuzzer; an input that does not finish within the limit (--timeout=SECONDS, 10 unless given)
// ends it with the input's name.
//   fuzz_replay_<target> [--timeout=SECONDS] PATH...

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Written before each input, for the alarm's handler (which may only call write and _exit).
char current_input[4096];

void on_alarm(int) {
  constexpr char kPrefix[] = "fuzz replay: input did not finish in time: ";
  (void)!::write(2, kPrefix, sizeof kPrefix - 1);
  (void)!::write(2, current_input, std::strlen(current_input));
  (void)!::write(2, "\n", 1);
  ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  unsigned timeout = 10;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--timeout=")) {
      timeout = static_cast<unsigned>(std::strtoul(arg.c_str() + 10, nullptr, 10));
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else {
      inputs.emplace_back(arg);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s [--timeout=SECONDS] PATH...\n", argv[0]);
    return 2;
  }
  ::signal(SIGALRM, on_alarm);
  for (const auto& path : inputs) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
      return 2;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::snprintf(current_input, sizeof current_input, "%s", path.c_str());
    ::alarm(timeout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ::alarm(0);
  }
  std::printf("fuzz replay: %zu inputs, each finished\n", inputs.size());
  return 0;
}
