// The redaction of what a child printed and of the profile files, on 8 MiB (the profile read limit)
// holding a secret the host knows, over and over, beside the same text without it: each text is
// redacted by the known-secret search alone and by the whole output redaction, several rounds,
// median and spread.
//   brenvo_redaction_bench [--rounds N] [--with-replace-loop]
// --with-replace-loop also times a replace per occurrence, as the search was done before (slow).
// Exits 2 when a text holding the secret takes more than 1 s (median), or more than three times
// what the same text without it takes.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "measure.hpp"
#include "platform/zelk/diagnostics_redaction.hpp"
#include "support/known_secrets.hpp"

namespace {

using namespace brenvo;

constexpr std::size_t kLength = 8u << 20;
constexpr double kTimeGoal = 1.0;
constexpr double kRatioGoal = 3.0;

std::string fill(std::string_view unit) {
  std::string text;
  text.reserve(kLength + unit.size());
  while (text.size() + unit.size() <= kLength) text += unit;
  return text;
}

// The search as it was: one replace for each occurrence, which moves the rest of the text.
std::string replace_loop(std::string text, const std::string& secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool with_replace_loop = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--with-replace-loop") {
      with_replace_loop = true;
    } else {
      std::fprintf(stderr, "usage: brenvo_redaction_bench [--rounds N] [--with-replace-loop]\n");
      return 1;
    }
  }
  // A bridge token as the host makes one: 64 hexadecimal digits.
  const std::string token = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  remember_secret(token);
  struct Text {
    std::string name;
    std::string text;
    bool holds_secret;
  };
  const std::vector<Text> texts = {
      {"log lines without the token", fill("GET /v1/state HTTP/1.1 from 127.0.0.1:41234 status 200 in 3 ms\n"), false},
      {"log lines each with the token", fill("GET /v1/state HTTP/1.1 token " + token + " status 200\n"), true},
      {"the token back to back", fill(token), true},
      {"hexadecimal without the token", fill(std::string(token.rbegin(), token.rend())), false},
  };
  struct Pass {
    std::string name;
    std::function<std::size_t(const std::string&)> run;
  };
  std::vector<Pass> passes = {
      {"known-secret search", [](const std::string& t) { return redact_known_secrets(t).size(); }},
      {"whole output redaction", [](const std::string& t) { return diagnostics::redact_child_output(t).size(); }},
      {"YAML profile file", [](const std::string& t) { return diagnostics::redact_yaml_secrets(t).size(); }},
      {"YAML profile's secret values", [](const std::string& t) { return diagnostics::profile_secret_values(t, false).size(); }},
  };
  if (with_replace_loop) {
    passes.push_back({"replace per occurrence (before)", [&](const std::string& t) { return replace_loop(t, token).size(); }});
  }
  bool met = true;
  fmt::print("{} MiB texts, {} rounds: median (min-max) seconds\n", kLength >> 20, rounds);
  for (const Pass& pass : passes) {
    double without = 0;
    for (const Text& text : texts) {
      bench::Series series{text.name, {}};
      std::size_t sink = pass.run(text.text);  // one round unmeasured: the first touches fresh memory
      sink = 0;
      for (int r = 0; r < rounds; ++r) series.values.push_back(bench::seconds_of([&] { sink += pass.run(text.text); }));
      fmt::print("{:<34} {:<32} {:.3f} ({:.3f}-{:.3f})  [{} bytes out]\n", pass.name, text.name, series.median(),
                 series.min(), series.max(), sink / rounds);
      if (!text.holds_secret && text.name.starts_with("log lines")) without = series.median();
      if (text.holds_secret && pass.name != "replace per occurrence (before)") {
        const bool ok = series.median() <= kTimeGoal && (without == 0 || series.median() <= kRatioGoal * without + 0.01);
        if (!ok) {
          fmt::print("  misses its goal: {:.0f} ms, at most {} times the text without the secret\n", kTimeGoal * 1000,
                     kRatioGoal);
          met = false;
        }
      }
    }
  }
  return met ? 0 : 2;
}
