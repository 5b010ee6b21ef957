#pragma once
// The language saved in the Zelk home's "settings.yaml", which the status page asks for as soon as
// it loads. The file is the runtime's and the user's: whatever it holds, the answer comes at once.

#include <filesystem>
#include <optional>
#include <string_view>

namespace brenvo {

enum class StartupLocale { Zh, En };
std::string_view to_text(StartupLocale locale);  // "zh" or "en"

// The language saved in a settings file; nothing when none is saved or the file cannot be read,
// whatever the reason.
std::optional<StartupLocale> read_startup_locale(const std::filesystem::path& settings_file);
// The same for the file's bytes: one YAML document (UTF-8, no NUL) of which only
// `locale.preference` counts, read as the runtime's YAML 1.2 writers save it where YAML 1.1 would
// read it otherwise (line separators, raw controls in quoted text, escaped lone surrogates). A text
// that is no such document gives nothing, and so does one past the reader's limits, which no
// settings file comes near: nodes nested 500 deep, flow collections nested deeper than 16, more
// than 64 "%TAG" directives (at the start of a line) or more than 10,000 anchors. The text is read
// in one pass over the parser's events, without a document tree.
std::optional<StartupLocale> parse_startup_locale(std::string_view settings);

}  // namespace brenvo
