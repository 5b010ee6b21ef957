// The readers of /proc text: a process's stat line (its start time and process group after the
// command name, which may hold anything), "Uid:" and "btime" fields, a status text's user ids, an
// environment searched for one entry in pieces, and socket table lines for a loopback listener.

#include "fuzz_input.hpp"
#include "os/process_sweep.hpp"
#include "os/process_table.hpp"

using namespace brenvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  (void)proc_text::stat_start_ticks(input);
  (void)proc_text::line_field(input, "Uid:");
  (void)proc_text::line_field(input, "btime");
  (void)strip_deleted_suffix(input);
  (void)stray_text::stat_group(input);
  (void)stray_text::status_uids_are(input, 1000);
  stray_text::EnvironmentEntryFinder finder("BRENVO_CONTROL_TOKEN=ab");
  for (std::size_t at = 0; at < input.size(); at += 7) finder.feed(input.substr(at, 7));
  (void)finder.finish();
  std::size_t at = 0;
  while (at <= input.size()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    for (std::uint16_t port : {std::uint16_t{0}, std::uint16_t{8080}}) {
      (void)proc_text::loopback_listener_inode(input.substr(at, end - at), port);
    }
    at = end + 1;
  }
  return 0;
}
