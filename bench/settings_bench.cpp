// The saved language's read of "settings.yaml" for files of a mebibyte (the reader's limit) in
// the shapes that cost a YAML reader most, beside the same read of a one-line file: the time of
// each read (several rounds, median and spread) and the peak memory it adds to the process
// (measured in a process of its own, from its resident set before the read to its peak).
//   brenvo_settings_bench [--rounds N] [--with-tree-reader]
// --with-tree-reader also measures the yaml-cpp tree the host read the file into before (slow).
// Exits 2 when a read misses its goals: 200 ms, and 16 MB more memory.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/startup_locale.hpp"
#include "measure.hpp"
#include "shell/yaml_cpp_settings_reader.hpp"
#include "support/atomic_file.hpp"

namespace {

using namespace brenvo;
namespace fs = std::filesystem;

constexpr double kTimeGoal = 0.200;
constexpr std::size_t kMemoryGoal = 16u << 20;

std::string at_limit(std::string_view head, std::string_view unit, std::string_view tail) {
  std::string text(head);
  while (text.size() + unit.size() + tail.size() <= kRecordReadLimit) text += unit;
  text += std::string(kRecordReadLimit - text.size() - tail.size(), ' ');
  return text + std::string(tail);
}

std::string nested_block_maps(std::size_t depth) {
  std::string text = "x:\n";
  for (std::size_t level = 1; level < depth; ++level) text += std::string(level, ' ') + "k:\n";
  return text + std::string(depth, ' ') + "k: ";
}

struct Shape {
  std::string name;
  std::string text;
};

std::vector<Shape> shapes() {
  const std::string zh = "locale: {preference: zh}\n";
  std::string anchors;
  for (int i = 0; i < 10000; ++i) anchors += fmt::format("&a{} x,", i);
  std::string tags;
  for (int i = 0; i < 64; ++i) tags += fmt::format("%TAG !t{}! tag:example.com,2000:\n", i);
  return {
      {"one line (reference)", "locale:\n  preference: zh\n"},
      {"[a,a,...]", at_limit(zh + "x: [", "a,", "a]\n")},
      {"[:,:,...]", at_limit("x: [", ":,", "]\n")},
      {"[,,,...]", at_limit("x: [", ",", "]\n")},
      {"[a: b,...]", at_limit(zh + "x: [", "a: b,", "a]\n")},
      {"[{},{},...]", at_limit(zh + "x: [", "{},", "{}]\n")},
      {"{a: b, a: b, ...}", at_limit(zh + "x: {", "a: b, ", "a: b}\n")},
      {"16 flow levels, then [a,a,...]", at_limit(zh + "x: " + std::string(16, '['), "a,", "a" + std::string(16, ']') + "\n")},
      {"16 flow levels, then [[],[],...]", at_limit(zh + "x: " + std::string(15, '['), "[],", "[]" + std::string(15, ']') + "\n")},
      {"400 block levels, then [a,a,...]", at_limit(zh + nested_block_maps(400) + "[", "a,", "a]\n")},
      {"- a lines", at_limit(zh + "x:\n", "- a\n", "- a\n")},
      {"nested block maps", at_limit(zh + "x:\n", " a:\n", "")},
      {"aliases of one anchor", at_limit(zh + "a: &a x\nb: [", "*a,", "*a]\n")},
      {"10,000 anchors, again and again", at_limit(zh + "x: [", anchors, "a]\n")},
      {"64 tag directives, tagged nodes", at_limit(tags + "---\n" + zh + "x: [", "!t63!x a,", "a]\n")},
      {"one long text", at_limit(zh + "x: \"", "ab", "\"\n")},
      {"comments", at_limit(zh, "# a comment\n", "")},
      // What YAML 1.2 writers save and YAML 1.1 refuses, made readable before the parser sees it.
      {"\"%TAG\" in comments", at_limit(zh, "# %TAG !t! tag:example.com,2000:\n", "")},
      {"DEL in one quoted text", at_limit(zh + "x: \"", "\x7f", "\"\n")},
      {"C1 controls in one quoted text", at_limit(zh + "x: \"", "\xC2\x90", "\"\n")},
      {"[\"DEL\",\"DEL\",...]", at_limit(zh + "x: [", "\"\x7f\",", "\"\x7f\"]\n")},
      {"[a,a,...], a DEL at the end", at_limit(zh + "x: [\"\x7f\",", "a,", "a\x7f]\n")},
      {"line separators in one text", at_limit(zh + "x: ", "a\xE2\x80\xA8", "a\n")},
      {"escapes of surrogates", at_limit(zh + "x: \"", "\\uD800", "\"\n")},
  };
}

std::size_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
  }
  return 0;
}

std::optional<StartupLocale> read_with(std::string_view reader, const fs::path& file) {
  if (reader == "tree") {
    auto bytes = read_regular_file(file, kRecordReadLimit);
    return bytes ? testing::yaml_cpp_reader::parse_startup_locale(*bytes) : std::nullopt;
  }
  return read_startup_locale(file);
}

// In a process of its own (this program run again), so that no memory an earlier read freed is
// there to be reused: the peak resident set is set back to the resident set just before the read
// and taken after it. The allocator keeps what is freed (no trimming, no mappings of their own
// for large blocks), so that the peak stays resident: the kernel notes a peak only when it sees it.
int print_memory_of_read(std::string_view reader, const fs::path& file) {
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = status_kib("VmRSS:");
  (void)read_with(reader, file);
  std::printf("%zu\n", (status_kib("VmHWM:") - before) * 1024);
  return 0;
}

std::optional<std::size_t> memory_added(std::string_view reader, const fs::path& file) {
  std::string command = fmt::format("/proc/{}/exe --memory-of {} '{}'", ::getpid(), reader, file.string());
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::size_t added = 0;
  const bool read = std::fscanf(out, "%zu", &added) == 1;
  if (::pclose(out) != 0 || !read) return std::nullopt;
  return added;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  bool tree_reader = false;
  if (argc == 4 && std::string_view(argv[1]) == "--memory-of") return print_memory_of_read(argv[2], argv[3]);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--with-tree-reader") {
      tree_reader = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--with-tree-reader]\n", argv[0]);
      return 2;
    }
  }
  std::string pattern = (fs::temp_directory_path() / "brenvo-settings-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path directory = pattern;
  const fs::path file = directory / "settings.yaml";

  std::printf("%-36s %8s %8s %8s %10s %6s\n", "settings.yaml of 1 MiB", "median", "min", "max", "memory", "answer");
  bool met = true;
  for (const auto& shape : shapes()) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << shape.text;
    bench::Series times{shape.name, {}};
    std::optional<StartupLocale> answer;
    for (int round = 0; round < rounds; ++round) {
      times.values.push_back(bench::seconds_of([&] { answer = read_startup_locale(file); }));
    }
    auto memory = memory_added("events", file);
    std::printf("%-36s %6.1fms %6.1fms %6.1fms %8.1fMB %6s\n", shape.name.c_str(), times.median() * 1e3,
                times.min() * 1e3, times.max() * 1e3, memory ? static_cast<double>(*memory) / (1 << 20) : -1.0,
                answer ? std::string(to_text(*answer)).c_str() : "null");
    if (times.median() > kTimeGoal || !memory || *memory > kMemoryGoal) met = false;
    if (tree_reader) {
      bench::Series old{shape.name, {}};
      for (int round = 0; round < std::min(rounds, 3); ++round) {
        old.values.push_back(bench::seconds_of([&] { (void)read_with("tree", file); }));
      }
      auto old_memory = memory_added("tree", file);
      std::printf("%-36s %6.0fms %6.0fms %6.0fms %8.1fMB\n", "  the yaml-cpp tree, before", old.median() * 1e3,
                  old.min() * 1e3, old.max() * 1e3, old_memory ? static_cast<double>(*old_memory) / (1 << 20) : -1.0);
    }
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(directory, ec);
  std::printf("goals (each read at most %.0f ms, at most %zu MB more memory): %s\n", kTimeGoal * 1e3, kMemoryGoal >> 20,
              met ? "met" : "MISSED");
  return met ? 0 : 2;
}
