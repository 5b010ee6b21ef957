#include "app/startup_locale.hpp"

#include <yaml.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/atomic_file.hpp"
#include "support/utf8.hpp"
#include "support/yaml_directives.hpp"

namespace brenvo {

std::string_view to_text(StartupLocale locale) { return locale == StartupLocale::Zh ? "zh" : "en"; }

namespace {

// The reader walks the parser's events once and keeps only what `locale.preference` can depend
// on: a few flags for each open collection and a byte for each anchor. No document tree is built:
// whatever the file holds, the work is one pass and the memory stays small.

// Nodes nested this deep (or deeper) make the file unreadable, as they always did.
constexpr std::size_t kMaxNodeDepth = 500;
// Limits no settings file comes near, each where the parser's or the reader's work per byte would
// otherwise grow with what came before: libyaml looks at every open flow collection for each
// token, and at every "%TAG" directive for each directive and tagged node; the reader keeps a
// byte or so for each anchor. A file past one is not read.
constexpr std::size_t kMaxFlowDepth = 16;
constexpr std::size_t kMaxTagDirectives = 64;
constexpr std::size_t kMaxAnchors = 10000;

// What a node means for the saved language.
enum class Meaning : std::uint8_t {
  Nothing,         // a null, any other text, a sequence, a map without a single "preference"
  LocaleText,      // the text "locale"
  PreferenceText,  // the text "preference"
  ZhText,
  EnText,
  ZhMap,  // a map whose one "preference" is "zh"
  EnMap,
  Open,  // an anchored collection that is still being read
};

Meaning text_meaning(std::string_view text) {
  if (text == "locale") return Meaning::LocaleText;
  if (text == "preference") return Meaning::PreferenceText;
  if (text == "zh") return Meaning::ZhText;
  if (text == "en") return Meaning::EnText;
  return Meaning::Nothing;
}

// Where a node stands in its parent.
enum class Role : std::uint8_t { Other, Key, LocaleValue, PreferenceValue };

struct Frame {
  bool map = false;
  bool flow = false;
  Role role = Role::Other;                // this collection's own place in its parent
  const std::string* anchor = nullptr;    // the name it was anchored with
  bool expecting_key = true;              // maps: whether the next node is a key
  Role value_role = Role::Other;          // maps: the role of the value after the last key
  std::uint8_t preferences = 0;           // maps: "preference" keys seen, up to 2 (repeated)
  Meaning preference = Meaning::Nothing;  // maps: what the first "preference" holds
};

// An anchor's name and what it names. A collection's anchor is defined when the collection opens
// (an alias inside it names it) and gets its meaning when it closes, unless a node inside took
// the name meanwhile.
struct Anchor {
  Meaning meaning = Meaning::Nothing;
  std::size_t open_frame = 0;  // for Meaning::Open: the depth of the collection's frame
};

class LocaleReader {
 public:
  // Each is false once the text is no document the host reads.
  bool on_scalar(const char* anchor, Meaning meaning) { return start_node(anchor, meaning, nullptr); }
  bool on_collection_start(const char* anchor, bool map, bool flow) {
    Frame frame;
    frame.map = map;
    frame.flow = flow;
    if (flow && ++flow_depth_ > kMaxFlowDepth) return false;
    return start_node(anchor, Meaning::Open, &frame);
  }
  bool on_alias(const char* name);
  void on_collection_end();

  std::optional<StartupLocale> answer() const {
    if (root_locales_ != 1) return std::nullopt;
    // `locale: *doc` in a document anchored `&doc` names the document's own map.
    const Meaning locale = root_locale_ == Meaning::Open ? map_meaning(root_) : root_locale_;
    if (locale == Meaning::ZhMap) return StartupLocale::Zh;
    if (locale == Meaning::EnMap) return StartupLocale::En;
    return std::nullopt;
  }

 private:
  static Meaning map_meaning(const Frame& frame) {
    if (!frame.map || frame.preferences != 1) return Meaning::Nothing;
    if (frame.preference == Meaning::ZhText) return Meaning::ZhMap;
    if (frame.preference == Meaning::EnText) return Meaning::EnMap;
    return Meaning::Nothing;
  }

  // The role of the node about to start, from its parent.
  Role next_role() const {
    if (frames_.empty() || !frames_.back().map) return Role::Other;
    const Frame& parent = frames_.back();
    return parent.expecting_key ? Role::Key : parent.value_role;
  }

  bool start_node(const char* anchor, Meaning meaning, const Frame* collection);
  // A node has been read whole: what it means, in the role it has in the open collection.
  void completed(Role role, Meaning meaning);

  std::vector<Frame> frames_;
  std::size_t flow_depth_ = 0;      // the flow collections among them
  Frame root_;                      // the document's node, once it has closed
  std::size_t root_locales_ = 0;    // "locale" keys of the document's map, up to 2
  Meaning root_locale_ = Meaning::Nothing;
  std::map<std::string, Anchor, std::less<>> anchors_;
};

bool LocaleReader::start_node(const char* anchor, Meaning meaning, const Frame* collection) {
  if (frames_.size() + 1 >= kMaxNodeDepth) return false;
  const Role role = next_role();
  const std::string* name = nullptr;
  if (anchor != nullptr) {
    auto found = anchors_.find(std::string_view(anchor));
    if (found == anchors_.end()) {
      if (anchors_.size() >= kMaxAnchors) return false;
      found = anchors_.emplace(anchor, Anchor{}).first;
    }
    found->second = Anchor{meaning, frames_.size()};
    name = &found->first;
  }
  if (collection == nullptr) {
    completed(role, meaning);
    return true;
  }
  frames_.push_back(*collection);
  frames_.back().role = role;
  frames_.back().anchor = name;
  return true;
}

void LocaleReader::completed(Role role, Meaning meaning) {
  if (frames_.empty() || !frames_.back().map) return;
  Frame& parent = frames_.back();
  if (role == Role::Key) {
    parent.value_role = Role::Other;
    if (meaning == Meaning::LocaleText && frames_.size() == 1) {
      if (root_locales_ < 2) ++root_locales_;
      parent.value_role = Role::LocaleValue;
    } else if (meaning == Meaning::PreferenceText) {
      if (parent.preferences < 2) ++parent.preferences;
      parent.value_role = Role::PreferenceValue;
    }
  } else if (role == Role::LocaleValue) {
    if (root_locales_ == 1) root_locale_ = meaning;
  } else if (role == Role::PreferenceValue) {
    if (parent.preferences == 1) parent.preference = meaning;
  }
  parent.expecting_key = !parent.expecting_key;
}

bool LocaleReader::on_alias(const char* name) {
  if (frames_.size() + 1 >= kMaxNodeDepth) return false;
  auto found = anchors_.find(std::string_view(name));
  if (found == anchors_.end()) return false;  // an alias of no anchor is an error
  const Role role = next_role();
  Meaning meaning = found->second.meaning;
  // Of the collections still open, only the document's own map can be the locale (every other
  // one lies below the "locale" key it would be the value of); in every other role an open
  // collection means nothing.
  if (meaning == Meaning::Open && !(role == Role::LocaleValue && found->second.open_frame == 0)) {
    meaning = Meaning::Nothing;
  }
  completed(role, meaning);
  return true;
}

void LocaleReader::on_collection_end() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  if (frame.flow) --flow_depth_;
  const Meaning meaning = map_meaning(frame);
  if (frame.anchor != nullptr) {
    Anchor& anchor = anchors_.find(*frame.anchor)->second;
    if (anchor.meaning == Meaning::Open && anchor.open_frame == frames_.size()) anchor = Anchor{meaning, 0};
  }
  if (frames_.empty()) root_ = frame;
  completed(frame.role, meaning);
}

const char* text_of(const yaml_char_t* text) { return reinterpret_cast<const char*>(text); }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The settings file is the runtime's, saved by YAML 1.2 writers; libyaml follows YAML 1.1, which
// refuses or reads otherwise what those writers save for a few characters:
// - the line and paragraph separators U+2028 and U+2029, ordinary characters in YAML 1.2 that
//   the writers leave as they are even in plain text, where YAML 1.1 breaks the line;
// - DEL, the C1 controls but next-line, U+FFFE and U+FFFF, which YAML 1.2 allows as they are in
//   quoted text (where the writers leave them) and YAML 1.1 nowhere;
// - escapes of UTF-16 surrogates ("\uD800", "\U0000DC00"), which the writers make of a lone
//   one in a JavaScript string, and which YAML 1.1 refuses.
// Each becomes U+FFFD (in an escape, "\uFFFD"), character for character, so that libyaml's marks,
// counted in characters, stand for the same places in both texts. None of the words the reader
// looks for holds one, so a replacement takes no answer away and makes none.
struct WriterForms {
  std::string text;
  bool controls = false;  // a control was replaced: it must have stood in quoted text
};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The length of the escape of a surrogate at `at` ("\uD800", "\U0000D800"), or 0.
std::size_t surrogate_escape(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  const bool short_form = rest.starts_with("\\u");
  if (!short_form && !rest.starts_with("\\U0000")) return 0;
  const std::size_t prefix = short_form ? 2 : 6;
  if (rest.size() < prefix + 4 || !std::all_of(rest.begin() + prefix, rest.begin() + prefix + 4, is_hex)) return 0;
  // D800 to DFFF: "D", then 8, 9 or A to F.
  const char first = rest[prefix];
  const char second = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[prefix + 1])));
  const bool surrogate = (first == 'd' || first == 'D') && (second == '8' || second == '9' || second >= 'a');
  return surrogate ? prefix + 4 : 0;
}

// What YAML 1.2 allows as it is only in quoted text: DEL, C1 controls but next-line, U+FFFE,
// U+FFFF (YAML 1.1 allows them nowhere).
bool is_quoted_only(char32_t c) {
  return c == 0x7F || (c >= 0x80 && c <= 0x9F && c != 0x85) || c == 0xFFFE || c == 0xFFFF;
}

// What replacing those forms adds to the text's length: U+FFFD is longer than DEL and a C1
// control; every other replacement is as long as what it replaces.
std::size_t growth_of_replacements(std::string_view text) {
  std::size_t growth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte == 0x7F) {
      growth += kReplacement.size() - 1;
    } else if (byte == 0xC2 && at + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[at + 1]);
      if (next >= 0x80 && next <= 0x9F && next != 0x85) growth += kReplacement.size() - 2;
    }
  }
  return growth;
}

// Nothing when the text holds none of those forms: it is read as it is.
std::optional<WriterForms> replace_writer_forms(std::string_view text) {
  WriterForms forms;
  bool replaced = false;
  std::size_t copied = 0;
  auto replace = [&](std::size_t at, std::size_t length, std::string_view by) {
    if (!replaced) forms.text.reserve(text.size() + growth_of_replacements(text));
    replaced = true;
    forms.text.append(text.substr(copied, at - copied));
    forms.text.append(by);
    copied = at + length;
  };
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80 && lead != '\\' && lead != 0x7F) {  // the common case
      ++at;
      continue;
    }
    if (std::size_t length = surrogate_escape(text, at); length != 0) {
      replace(at, length, length == 6 ? "\\uFFFD" : "\\U0000FFFD");
      at += length;
      continue;
    }
    std::size_t next = at;
    const char32_t c = utf8::next_scalar(text, next);
    if (c == 0x2028 || c == 0x2029 || is_quoted_only(c)) {
      replace(at, next - at, kReplacement);
      forms.controls = forms.controls || is_quoted_only(c);
    }
    at = next;
  }
  if (!replaced) return std::nullopt;
  forms.text.append(text.substr(copied));
  return forms;
}

// Walks the text as it was along libyaml's marks (characters from the start, a leading byte-order
// mark not counted), to find a replaced control outside quoted text.
class QuotedOnly {
 public:
  explicit QuotedOnly(std::string_view text) : text_(text) {
    if (text_.starts_with(yaml::kByteOrderMark)) byte_ = yaml::kByteOrderMark.size();
  }
  // Moves on to character `index`; false when it passes such a control outside quoted text.
  bool advance(std::size_t index, bool quoted) {
    while (character_ < index && byte_ < text_.size()) {
      const char32_t c = utf8::next_scalar(text_, byte_);
      ++character_;
      if (!quoted && is_quoted_only(c)) return false;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t character_ = 0;
};

// The answer for the text given to libyaml. With `quoted_only`, the replaced controls must all
// have stood in quoted scalars.
std::optional<StartupLocale> read_events(std::string_view text, QuotedOnly* quoted_only) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return std::nullopt;
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> parser_owner(&parser, yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());

  LocaleReader reader;
  std::size_t documents = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return std::nullopt;
    std::unique_ptr<yaml_event_t, decltype(&yaml_event_delete)> event_owner(&event, yaml_event_delete);
    bool readable = true;
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        if (quoted_only != nullptr && !quoted_only->advance(std::string_view::npos, false)) return std::nullopt;
        if (documents != 1) return std::nullopt;  // empty, or more than one document
        return reader.answer();
      case YAML_DOCUMENT_START_EVENT:
        readable = ++documents == 1;
        break;
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        if (quoted_only != nullptr) {
          const bool quoted =
              scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
          readable = quoted_only->advance(event.start_mark.index, false) &&
                     quoted_only->advance(event.end_mark.index, quoted);
        }
        readable = readable && reader.on_scalar(text_of(scalar.anchor), text_meaning(std::string_view(
                                                                            text_of(scalar.value), scalar.length)));
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const auto& start = event.data.sequence_start;
        readable = reader.on_collection_start(text_of(start.anchor), false, start.style == YAML_FLOW_SEQUENCE_STYLE);
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        const auto& start = event.data.mapping_start;
        readable = reader.on_collection_start(text_of(start.anchor), true, start.style == YAML_FLOW_MAPPING_STYLE);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        reader.on_collection_end();
        break;
      case YAML_ALIAS_EVENT:
        readable = reader.on_alias(text_of(event.data.alias.anchor));
        break;
      default:
        break;
    }
    if (!readable) return std::nullopt;
  }
}

}  // namespace

std::optional<StartupLocale> parse_startup_locale(std::string_view settings) {
  // The YAML reader would decode UTF-16 on its own; the file must be UTF-8, and YAML allows no
  // NUL character (which UTF-16 text of ASCII letters is full of).
  if (!utf8::is_valid(settings) || settings.find('\0') != std::string::npos) return std::nullopt;
  const auto forms = replace_writer_forms(settings);
  const std::string_view text = forms ? std::string_view(forms->text) : settings;
  if (yaml::too_many_tag_directives(text, kMaxTagDirectives)) return std::nullopt;
  QuotedOnly quoted_only(settings);
  return read_events(text, forms && forms->controls ? &quoted_only : nullptr);
}

std::optional<StartupLocale> read_startup_locale(const std::filesystem::path& settings_file) {
  auto bytes = read_regular_file(settings_file, kRecordReadLimit);
  if (!bytes) return std::nullopt;
  return parse_startup_locale(*bytes);
}

}  // namespace brenvo
