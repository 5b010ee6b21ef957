// A model download from loopback HTTPS (the fake model hosts of the tests) against the reference
// tools in the same run: the host's transfer against `curl -o` of the same URL, its SHA-256
// check against `openssl dgst -sha256` of the same file, and the download's peak memory for two
// file sizes.
//
//   brenvo_download_bench [--rounds N] [--size-mib N] [--dir SCRATCH]
//
// Each download runs in a child process of its own (this program with --child), which reports
// the time to the end of the transfer (the first "verifying" record), the time of the check and
// its own peak resident memory. Rounds alternate the order of the host and curl; dirty pages are
// written out (sync) before every timed run, so that neither pays for the other's writes.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "features/local_models/download_transfer.hpp"
#include "measure.hpp"
#include "features/local_models/state.hpp"
#include "os/process.hpp"
#include "os/random.hpp"
#include "os/unique_fd.hpp"
#include "support/atomic_file.hpp"
#include "support/download_trust.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brenvo::OutputMode;
using brenvo::bench::seconds_of;
using brenvo::bench::Series;

// Measures the host's model download against reference tools: the parent writes two pseudo-random
// files, serves them through the fake model hosts started from node, and in each round runs one
// host download in a child copy of this program, a `curl -o` of the same URL, an `openssl dgst` of
// the host's downloaded file and a smaller host download. The child drives
// `download_file_from_source` with a backend that notes the first "verifying" record, and prints
// one JSON line with the transfer time, the check time and its peak resident memory. Round 0 only
// warms the page cache, so its figures are dropped. Medians and throughput ratios against fixed
// goals are printed at the end.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "download bench: %s\n", message.c_str());
  std::exit(1);
}

// ---- the child: one download through the host's own transfer ---------------------------------

// Notes when the first "verifying" record is published: the transfer has ended there.
class TimingBackend : public brenvo::shell::Backend {
 public:
  // Only the first payload holding the verifying state sets the time, since later ones find
  // `verifying_at` already set; every payload is accepted by returning true.
  bool emit(std::string_view, std::string payload) override {
    if (!verifying_at && payload.find(R"("state":"verifying")") != std::string::npos) verifying_at = Clock::now();
    return true;
  }
  // The other backend hooks do nothing: navigation and origin revocation report success, and no
  // window is ever reported.
  std::expected<void, std::string> navigate(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> revoke_origin(std::string_view) override { return {}; }
  bool has_window(std::string_view) override { return false; }
  void request_exit(int) override {}
  // Stays empty until a verifying record arrives; `run_child` ends the process if it is still
  // empty after the download.
  std::optional<Clock::time_point> verifying_at;
};

// Splits the wall time at the verifying record: start to that record is the transfer, that record
// to the return of the download is the check.
int run_child(const std::string& url, std::uint64_t size, const std::string& sha256, const fs::path& directory,
              const fs::path& ca) {
  auto pem = brenvo::read_file(ca);
  if (!pem) die("cannot read the certificate");
  // The trust is held for the whole scope, so every request of the download accepts the fake
  // hosts' certificate.
  brenvo::testing::ScopedDownloadTrust trust(*pem);
  TimingBackend backend;
  brenvo::shell::AppHandle app;
  app.core().set_backend(&backend);
  app.manage(std::make_shared<brenvo::LocalModelsState>());

  auto client = brenvo::DownloadClient::create();
  if (!client) die(client.error().text());
  brenvo::ModelFile file{"model", "model.gguf", "Bench.gguf", {url, url}, size, sha256};
  brenvo::DownloadTimings timings;
  // No stop is ever requested on this source, so the download runs to its end or to a failure.
  std::stop_source token;
  const auto start = Clock::now();
  auto result = brenvo::download_file_from_source({.app = app,
                                                   .client = *client,
                                                   .model_id = "bench",
                                                   .file = file,
                                                   .partial = directory / "model.gguf.part",
                                                   .marker = directory / "model.gguf.part.source",
                                                   .token = token.get_token(),
                                                   .total = size,
                                                   .source = brenvo::DownloadSource::HuggingFace,
                                                   .timings = timings});
  const auto end = Clock::now();
  if (!result) die(brenvo::download_error_text(result.error()).text());
  if (!backend.verifying_at) die("no verifying record");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // This must be the only output on stdout: the parent parses all of the child's stdout as one
  // JSON value. `ru_maxrss` is in KiB on Linux, matching the key's name.
  std::printf("%s\n", nlohmann::json{{"transfer", seconds(*backend.verifying_at - start)},
                                     {"verify", seconds(end - *backend.verifying_at)},
                                     {"maxRssKiB", usage.ru_maxrss}}
                          .dump()
                          .c_str());
  return 0;
}

// ---- the parent ---------------------------------------------------------------------------------

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// A program found on PATH (the process runner takes paths only).
std::string program(const std::string& name) {
  // Without PATH the search falls back to the two usual system directories.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    // The first executable candidate in PATH order wins.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // `die` does not return, so no value is needed after the loop.
  die(name + " is not on PATH");
}

std::string run_captured_or_die(std::vector<std::string> argv) {
  // Each command gets up to an hour; a failure to run it or a failing exit status ends the bench,
  // with the command's stderr in the message.
  auto run = brenvo::run_captured({.argv = std::move(argv)}, std::chrono::hours(1));
  if (!run || !run->status.success()) die("a command failed: " + (run ? run->err : run.error().text()));
  return run->out;
}

// `size` pseudo-random bytes written to `path`; gives their SHA-256.
std::string make_file(const fs::path& path, std::uint64_t size) {
  // The file is truncated first, so a leftover larger file from another run cannot leave stale
  // bytes at its end.
  brenvo::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) die("cannot create " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  // 131072 words of 8 bytes make 1 MiB per block; the last block is cut to what remains, so a 1.5
  // MiB file writes one full block and then 0.5 MiB.
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  // A xorshift generator with a fixed seed gives the same bytes for the same size on every run;
  // the digest is fed while writing, so the file is never read back.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t written = 0; written < size;) {
    for (auto& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, size - written));
    std::string_view bytes(reinterpret_cast<const char*>(block.data()), n);
    if (!brenvo::write_all(fd.get(), bytes)) die("cannot write " + path.string());
    EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
    written += n;
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), value, &length);
  return brenvo::hex_encode(std::basic_string_view<unsigned char>(value, length));
}

// The running hosts process, the HTTPS port of the model host it reported, and the path of the
// certificate it serves with.
struct FakeHosts {
  brenvo::Child child;
  int hf = 0;
  fs::path ca;
};

// The node process writes to `hosts.out`; its first complete line is a JSON object naming the port
// and certificate, and the file is polled every 100 ms for up to 600 tries, about a minute.
FakeHosts start_hosts(const fs::path& scratch) {
  FakeHosts hosts;
  const fs::path out_path = scratch / "hosts.out";
  brenvo::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto child = brenvo::spawn_process({.argv = {BRENVO_NODE_EXECUTABLE, BRENVO_SOURCE_DIR "/tests/support/fake_model_host.js",
                                               "--dir", (scratch / "work").string(), "--root", (scratch / "files").string()},
                                      .output = OutputMode::AppendFd,
                                      .output_fd = out.get(),
                                      .die_with_host = true});
  if (!child) die("cannot start node: " + child.error().text());
  hosts.child = std::move(*child);
  for (int attempt = 0; attempt < 600; ++attempt) {
    auto text = brenvo::read_file(out_path).value_or("");
    if (auto end = text.find('\n'); end != std::string::npos) {
      auto ports = nlohmann::json::parse(text.substr(0, end));
      hosts.hf = ports["hf"];
      hosts.ca = ports["ca"].get<std::string>();
      return hosts;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  die("the fake model hosts did not start");
}

struct ChildRun {
  double transfer = 0;
  double verify = 0;
  long max_rss_kib = 0;
};

// The directory is emptied first so the download never resumes from a partial file or marker left
// by an earlier round; `sync` then writes out dirty pages so the timed child does not pay for
// earlier writes.
ChildRun host_download(const std::string& url, std::uint64_t size, const std::string& sha, const fs::path& directory,
                       const fs::path& ca) {
  fs::remove_all(directory);
  fs::create_directories(directory);
  ::sync();
  auto out = run_captured_or_die({self_path(), "--child", url, std::to_string(size), sha, directory.string(), ca.string()});
  auto report = nlohmann::json::parse(out);
  return {report["transfer"], report["verify"], report["maxRssKiB"]};
}

// Rates are decimal MB/s from the median times: 1073741824 bytes at a 2 s median gives about 537
// MB/s. The ratio is host rate over reference rate, and "met" means it reaches `goal`.
void print_pair(const char* what, const Series& host, const Series& reference, const char* reference_name,
                double bytes, double goal) {
  double host_rate = bytes / host.median() / 1e6;
  double reference_rate = bytes / reference.median() / 1e6;
  double ratio = host_rate / reference_rate;
  std::printf("%s\n", what);
  std::printf("  host      median %.3f s (%.0f MB/s), min %.3f, max %.3f\n", host.median(), host_rate, host.min(), host.max());
  std::printf("  %-9s median %.3f s (%.0f MB/s), min %.3f, max %.3f\n", reference_name, reference.median(), reference_rate,
              reference.min(), reference.max());
  std::printf("  throughput ratio host/%s: %.3f (goal >= %.2f: %s)\n", reference_name, ratio, goal,
              ratio >= goal ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Child mode needs exactly five values after the flag; the SIZE and SHA256 must match the served
  // file or the download's check fails.
  if (!args.empty() && args[0] == "--child") {
    if (args.size() != 6) die("--child URL SIZE SHA256 DIR CA");
    return run_child(args[1], std::stoull(args[2]), args[3], args[4], args[5]);
  }
  int rounds = 5;
  std::uint64_t size_mib = 1024;
  fs::path scratch = fs::current_path() / "download-bench";
  // Options are read in pairs; a lone last argument is ignored, and a non-numeric value makes
  // `stoi` or `stoull` throw.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--rounds") rounds = std::stoi(args[i + 1]);
    else if (args[i] == "--size-mib") size_mib = std::stoull(args[i + 1]);
    else if (args[i] == "--dir") scratch = args[i + 1];
    else die("unknown option " + args[i]);
  }
  const std::uint64_t size = size_mib * 1024 * 1024;
  // The small file is a quarter of the big one, capped at 64 MiB: 1024 MiB gives 64 MiB, 100 gives
  // 25 MiB, and below 4 MiB it is empty.
  const std::uint64_t small = std::min<std::uint64_t>(64, size_mib / 4) * 1024 * 1024;

  // The scratch directory is wiped before use and removed at the end, so `--dir` must not name
  // anything worth keeping.
  fs::remove_all(scratch);
  fs::create_directories(scratch / "files");
  std::printf("making %llu MiB and %llu MiB files in %s\n", static_cast<unsigned long long>(size_mib),
              static_cast<unsigned long long>(small >> 20), scratch.c_str());
  const std::string sha = make_file(scratch / "files" / "Big.gguf", size);
  const std::string small_sha = make_file(scratch / "files" / "Small.gguf", small);
  FakeHosts hosts = start_hosts(scratch);
  auto url = [&](const char* file) {
    return fmt::format("https://127.0.0.1:{}/-/bench/bench-GGUF/resolve/main/{}", hosts.hf, file);
  };
  const fs::path host_dir = scratch / "host";
  const fs::path curl_out = scratch / "curl.out";

  Series host_transfer, curl_transfer, host_verify, openssl_verify;
  std::vector<long> big_rss, small_rss;
  // One more round than asked, because round 0 is the warm-up.
  for (int round = 0; round < rounds + 1; ++round) {
    const bool warm_up = round == 0;  // fills the page cache with the served file
    ChildRun host;
    double curl_seconds = 0;
    auto run_host = [&] { host = host_download(url("Big.gguf"), size, sha, host_dir, hosts.ca); };
    auto run_curl = [&] {
      fs::remove(curl_out);
      curl_seconds = seconds_of([&] {
        run_captured_or_die({program("curl"), "-sS", "-L", "--cacert", hosts.ca.string(), "-o", curl_out.string(), url("Big.gguf")});
      });
    };
    // Odd rounds run curl first and even rounds the host first, so each side goes first about half
    // the time; the warm-up runs the host first.
    if (round % 2) {
      run_curl();
      run_host();
    } else {
      run_host();
      run_curl();
    }
    // The same file, still in the page cache from the host's own check.
    const fs::path downloaded = host_dir / "model.gguf.part";
    double openssl_seconds = seconds_of([&] {
      auto out = run_captured_or_die({program("openssl"), "dgst", "-sha256", "-r", downloaded.string()});
      // With `-r` the output begins with the 64 hex digits of the digest, which must equal the
      // digest computed while the file was written.
      if (out.substr(0, 64) != sha) die("openssl saw another digest");
    });
    // The small download runs in every round, warm-up included, after the big file's check.
    ChildRun small_run = host_download(url("Small.gguf"), small, small_sha, scratch / "host-small", hosts.ca);
    if (warm_up) continue;
    host_transfer.values.push_back(host.transfer);
    curl_transfer.values.push_back(curl_seconds);
    host_verify.values.push_back(host.verify);
    openssl_verify.values.push_back(openssl_seconds);
    big_rss.push_back(host.max_rss_kib);
    small_rss.push_back(small_run.max_rss_kib);
    std::printf("round %d: transfer host %.3f s, curl %.3f s; check host %.3f s, openssl %.3f s; peak %ld KiB (%llu MiB), "
                "%ld KiB (%llu MiB)\n",
                round, host.transfer, curl_seconds, host.verify, openssl_seconds, host.max_rss_kib,
                static_cast<unsigned long long>(size_mib), small_run.max_rss_kib,
                static_cast<unsigned long long>(small >> 20));
  }
  // The hosts are stopped before printing the summary; the exit status is 0 whether or not the
  // goals are met.
  hosts.child.kill();
  hosts.child.wait();

  std::printf("\n%d rounds, %llu MiB over loopback HTTPS\n", rounds, static_cast<unsigned long long>(size_mib));
  // Transfer goal 0.95 of curl's rate and check goal 0.90 of openssl's, both over the big file's
  // size.
  print_pair("transfer (host: request to the end of the body; curl -o)", host_transfer, curl_transfer, "curl",
             static_cast<double>(size), 0.95);
  print_pair("SHA-256 check (host: the check of the downloaded file; openssl dgst -sha256)", host_verify,
             openssl_verify, "openssl", static_cast<double>(size), 0.90);
  Series big_series, small_series;
  for (long v : big_rss) big_series.values.push_back(static_cast<double>(v));
  for (long v : small_rss) small_series.values.push_back(static_cast<double>(v));
  std::printf("peak resident memory of a download: %.0f KiB for %llu MiB, %.0f KiB for %llu MiB (medians)\n",
              big_series.median(), static_cast<unsigned long long>(size_mib), small_series.median(),
              static_cast<unsigned long long>(small >> 20));
  fs::remove_all(scratch);
  return 0;
}
