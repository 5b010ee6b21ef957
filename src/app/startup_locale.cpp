#include "app/startup_locale.hpp"

#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/atomic_file.hpp"
#include "support/utf8.hpp"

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

}  // namespace

std::optional<StartupLocale> parse_startup_locale(std::string_view settings) {
  // The YAML reader would decode UTF-16 on its own; the file must be UTF-8, and YAML allows no
  // NUL character (which UTF-16 text of ASCII letters is full of).
  if (!utf8::is_valid(settings) || settings.find('\0') != std::string::npos) return std::nullopt;
  std::size_t tag_directives = 0;
  for (std::size_t at = settings.find("%TAG"); at != std::string_view::npos; at = settings.find("%TAG", at + 1)) {
    if (++tag_directives > kMaxTagDirectives) return std::nullopt;
  }
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return std::nullopt;
  std::unique_ptr<yaml_parser_t, decltype(&yaml_parser_delete)> parser_owner(&parser, yaml_parser_delete);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(settings.data()), settings.size());

  LocaleReader reader;
  std::size_t documents = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) return std::nullopt;
    std::unique_ptr<yaml_event_t, decltype(&yaml_event_delete)> event_owner(&event, yaml_event_delete);
    bool readable = true;
    switch (event.type) {
      case YAML_STREAM_END_EVENT:
        if (documents != 1) return std::nullopt;  // empty, or more than one document
        return reader.answer();
      case YAML_DOCUMENT_START_EVENT:
        readable = ++documents == 1;
        break;
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        readable = reader.on_scalar(text_of(scalar.anchor), text_meaning(std::string_view(text_of(scalar.value),
                                                                                         scalar.length)));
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

std::optional<StartupLocale> read_startup_locale(const std::filesystem::path& settings_file) {
  auto bytes = read_regular_file(settings_file, kRecordReadLimit);
  if (!bytes) return std::nullopt;
  return parse_startup_locale(*bytes);
}

}  // namespace brenvo
