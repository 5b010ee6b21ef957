// Build-time generator: reads config/permissions.json, checks it, resolves the page grant through
// the permission registry, and writes one C++ source holding the registry, the shell's operation
// table and the resolved command allow-list. Run by CMake; the host never reads the JSON.
//
// usage: generate_allow_list <permissions.json> <output.cpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/permissions.hpp"

namespace {

using brenvo::config::CommandPermission;
using brenvo::config::NamedPermissionSet;
using brenvo::config::PermissionManifest;
using brenvo::config::PermissionReference;
using brenvo::config::PermissionRegistry;
using nlohmann::json;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

const std::vector<std::string> kGroups = {"path", "event", "window", "webview", "app",
                                          "image", "resources", "menu", "tray"};
constexpr std::string_view kDefaultSet = "default";

// nlohmann lets a repeated key silently win; a repeated manifest or operation would hide data.
json parse_strict(const std::string& text) {
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.back().insert(parsed.get<std::string>()).second) {
      fail("repeated key: " + parsed.get<std::string>());
    }
    return true;
  };
  return json::parse(text, callback);
}

void expect_keys(const json& object, const std::string& where, std::set<std::string> allowed) {
  if (!object.is_object()) fail(where + ": expected an object");
  allowed.insert("comment");
  for (const auto& [key, value] : object.items()) {
    if (!allowed.contains(key)) fail(where + ": unknown member " + key);
  }
}

std::vector<std::string> string_list(const json& value, const std::string& where) {
  if (!value.is_array()) fail(where + ": expected an array of strings");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) fail(where + ": expected an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool is_command_name(const std::string& name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string permission_name(std::string_view kind, const std::string& command) {
  std::string out = std::string(kind) + "-" + command;
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(kind.size()), out.end(), '_', '-');
  return out;
}

struct Reference {
  std::string manifest;  // empty: the holder's own manifest
  std::string identifier;
};

struct OwnedPermission {
  std::string identifier;
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct OwnedManifest {
  std::string key;
  std::string prefix;
  std::optional<std::string> group;
  std::vector<std::string> commands;  // in data order
  std::optional<std::vector<Reference>> default_members;
  std::vector<OwnedPermission> permissions;  // by identifier
};

struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<Reference> permissions;
};

Reference read_reference(const json& value, const std::string& where, bool allow_unqualified) {
  if (value.is_string() && allow_unqualified) return {"", value.get<std::string>()};
  if (!value.is_object()) fail(where + ": expected a reference");
  expect_keys(value, where, {"manifest", "set", "permission"});
  if (!value.contains("manifest") || !value["manifest"].is_string()) fail(where + ": reference without manifest");
  bool has_set = value.contains("set");
  if (has_set == value.contains("permission")) fail(where + ": a reference names either a set or a permission");
  const json& name = has_set ? value["set"] : value["permission"];
  if (!name.is_string()) fail(where + ": expected a name");
  if (has_set && name.get<std::string>() != kDefaultSet) fail(where + ": the only named sets are default sets");
  return {value["manifest"].get<std::string>(), name.get<std::string>()};
}

// Owning data plus the registry views over it; the views stay valid as long as this lives.
struct Registry {
  std::string app_manifest;
  std::vector<OwnedManifest> manifests;  // by key

  std::deque<std::vector<std::string_view>> string_lists;
  std::deque<std::vector<CommandPermission>> permission_lists;
  std::deque<std::vector<PermissionReference>> reference_lists;
  std::vector<PermissionManifest> views;
  PermissionRegistry registry;

  const OwnedManifest* find(const std::string& key) const {
    for (const auto& m : manifests) {
      if (m.key == key) return &m;
    }
    return nullptr;
  }

  void build_views() {
    for (const auto& m : manifests) {
      auto& permissions = permission_lists.emplace_back();
      for (const auto& p : m.permissions) {
        auto& allowed = string_lists.emplace_back(p.allowed.begin(), p.allowed.end());
        auto& denied = string_lists.emplace_back(p.denied.begin(), p.denied.end());
        permissions.push_back({p.identifier, allowed, denied});
      }
      std::optional<NamedPermissionSet> default_set;
      if (m.default_members) {
        auto& members = reference_lists.emplace_back();
        for (const auto& r : *m.default_members) members.push_back({r.manifest, r.identifier});
        default_set = NamedPermissionSet{kDefaultSet, members};
      }
      views.push_back({m.key, m.prefix, default_set, permissions});
    }
    registry = PermissionRegistry{app_manifest, views};
  }
};

struct Data {
  Registry registry;
  Capability capability;
  std::map<std::string, std::set<std::string>> shell_support;  // manifest key -> operations
  std::vector<std::string> group_order;                        // manifest keys, core default set order
};

Data read_data(const json& root) {
  Data data;
  expect_keys(root, "permissions", {"app_manifest", "shell_command_prefix", "manifests", "capability", "shell_support"});
  if (!root.contains("app_manifest") || !root["app_manifest"].is_string()) fail("app_manifest: expected a string");
  if (root.value("shell_command_prefix", json()) != std::string(brenvo::config::kShellCommandPrefix)) {
    fail("shell_command_prefix must be the shell prefix the host uses");
  }
  auto& registry = data.registry;
  registry.app_manifest = root["app_manifest"].get<std::string>();

  if (!root.contains("manifests") || !root["manifests"].is_object()) fail("manifests: expected an object");
  for (const auto& [key, body] : root["manifests"].items()) {
    std::string where = "manifest " + key;
    expect_keys(body, where, {"group", "commands", "default"});
    OwnedManifest m;
    m.key = key;
    if (body.contains("group")) {
      if (!body["group"].is_string()) fail(where + ": group must be a string");
      std::string group = body["group"].get<std::string>();
      if (std::find(kGroups.begin(), kGroups.end(), group) == kGroups.end()) fail(where + ": unknown group " + group);
      if (key != "core:" + group) fail(where + ": a group's manifest is filed as core:{group}");
      m.group = group;
      m.prefix = std::string(brenvo::config::kShellCommandPrefix) + group + "|";
    } else if (key != registry.app_manifest && key != "core") {
      fail(where + ": only the app's manifest and the core manifest have no group");
    }
    m.commands = string_list(body.value("commands", json::array()), where + " commands");
    std::set<std::string> seen;
    for (const auto& command : m.commands) {
      if (!is_command_name(command)) fail(where + ": bad command name " + command);
      if (!seen.insert(command).second) fail(where + ": repeated command " + command);
      m.permissions.push_back({permission_name("allow", command), {command}, {}});
      m.permissions.push_back({permission_name("deny", command), {}, {command}});
    }
    std::sort(m.permissions.begin(), m.permissions.end(),
              [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    for (std::size_t i = 1; i < m.permissions.size(); ++i) {
      if (m.permissions[i].identifier == m.permissions[i - 1].identifier) {
        fail(where + ": two commands give the permission " + m.permissions[i].identifier);
      }
    }
    if (body.contains("default")) {
      if (!body["default"].is_array()) fail(where + ": default must be an array");
      std::vector<Reference> members;
      for (const auto& member : body["default"]) members.push_back(read_reference(member, where + " default", true));
      m.default_members = std::move(members);
    }
    registry.manifests.push_back(std::move(m));
  }
  std::sort(registry.manifests.begin(), registry.manifests.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  if (registry.find(registry.app_manifest) == nullptr) fail("the app's manifest is missing");
  if (registry.find("core") == nullptr) fail("the core manifest is missing");
  for (const auto& group : kGroups) {
    if (registry.find("core:" + group) == nullptr) fail("the manifest of group " + group + " is missing");
  }

  // Every member of a default set must name something that exists.
  for (const auto& m : registry.manifests) {
    if (!m.default_members) continue;
    for (const auto& r : *m.default_members) {
      if (r.manifest.empty()) {
        bool known = std::any_of(m.permissions.begin(), m.permissions.end(),
                                 [&](const auto& p) { return p.identifier == r.identifier; });
        if (!known) fail("manifest " + m.key + ": default set names unknown permission " + r.identifier);
      } else {
        const auto* target = registry.find(r.manifest);
        if (target == nullptr || !target->default_members) {
          fail("manifest " + m.key + ": default set names unknown set " + r.manifest + ":" + r.identifier);
        }
      }
    }
  }

  // The core default set fixes the order of the groups.
  for (const auto& r : *registry.find("core")->default_members) data.group_order.push_back(r.manifest);
  for (const auto& group : kGroups) {
    if (std::count(data.group_order.begin(), data.group_order.end(), "core:" + group) != 1) {
      fail("the core default set must name each group's default set once: " + group);
    }
  }

  const json& cap = root.value("capability", json());
  expect_keys(cap, "capability", {"windows", "webviews", "local", "remote_urls", "permissions"});
  data.capability.windows = string_list(cap.value("windows", json::array()), "capability windows");
  data.capability.webviews = string_list(cap.value("webviews", json::array()), "capability webviews");
  if (!cap.contains("local") || !cap["local"].is_boolean()) fail("capability local: expected a boolean");
  data.capability.local = cap["local"].get<bool>();
  data.capability.remote_urls = string_list(cap.value("remote_urls", json::array()), "capability remote_urls");
  if (!cap.contains("permissions") || !cap["permissions"].is_array()) fail("capability permissions: expected an array");
  for (const auto& r : cap["permissions"]) {
    data.capability.permissions.push_back(read_reference(r, "capability permissions", false));
  }

  const json& support = root.value("shell_support", json::object());
  if (!support.is_object()) fail("shell_support: expected an object");
  for (const auto& [key, ops] : support.items()) {
    if (key == "comment") continue;
    const auto* m = registry.find(key);
    if (m == nullptr || !m->group) fail("shell_support: unknown group manifest " + key);
    for (const auto& op : string_list(ops, "shell_support " + key)) {
      bool admitted = m->default_members && std::any_of(m->default_members->begin(), m->default_members->end(),
                                                        [&](const auto& r) { return r.identifier == permission_name("allow", op); });
      if (!admitted) fail("shell_support " + key + ": " + op + " is not an admitted operation");
      data.shell_support[key].insert(op);
    }
  }

  registry.build_views();
  return data;
}

std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\%03o", byte);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"sv";
}

std::string group_enum(const std::string& group) {
  std::string name = group;
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return "ShellGroup::" + name;
}

// Writes a constexpr array of string views and returns the expression for its span ("{}" if empty).
std::string string_array(std::ostream& out, const std::string& name, const std::vector<std::string>& items) {
  if (items.empty()) return "{}";
  out << "constexpr std::string_view " << name << "[] = {";
  for (std::size_t i = 0; i < items.size(); ++i) out << (i ? ", " : "") << literal(items[i]);
  out << "};\n";
  return name;
}

std::string generate(const Data& data, const brenvo::config::ResolvedCommands& resolved) {
  const auto& registry = data.registry;
  std::ostringstream out;
  out << "// Generated by tools/allow_list from config/permissions.json. Do not edit.\n"
         "#include <string_view>\n\n"
         "#include \"config/allow_list.hpp\"\n"
         "#include \"config/permissions.hpp\"\n\n"
         "namespace brenvo::config {\n"
         "namespace {\n\n"
         "using namespace std::string_view_literals;\n\n"
         "static_assert(kShellCommandPrefix == "
      << literal(brenvo::config::kShellCommandPrefix) << ");\n\n";

  // The registry.
  std::vector<std::string> manifest_entries;
  for (std::size_t mi = 0; mi < registry.manifests.size(); ++mi) {
    const auto& m = registry.manifests[mi];
    std::string base = "kManifest" + std::to_string(mi);
    out << "// " << m.key << "\n";
    std::vector<std::string> permission_entries;
    for (std::size_t pi = 0; pi < m.permissions.size(); ++pi) {
      const auto& p = m.permissions[pi];
      std::string allowed = string_array(out, base + "Allow" + std::to_string(pi), p.allowed);
      std::string denied = string_array(out, base + "Deny" + std::to_string(pi), p.denied);
      permission_entries.push_back("{" + literal(p.identifier) + ", " + allowed + ", " + denied + "}");
    }
    std::string permissions = "{}";
    if (!permission_entries.empty()) {
      permissions = base + "Permissions";
      out << "constexpr CommandPermission " << permissions << "[] = {\n";
      for (const auto& e : permission_entries) out << "    " << e << ",\n";
      out << "};\n";
    }
    std::string default_set = "std::nullopt";
    if (m.default_members) {
      std::string members = "{}";
      if (!m.default_members->empty()) {
        members = base + "Default";
        out << "constexpr PermissionReference " << members << "[] = {\n";
        for (const auto& r : *m.default_members) {
          out << "    {" << literal(r.manifest) << ", " << literal(r.identifier) << "},\n";
        }
        out << "};\n";
      }
      default_set = "NamedPermissionSet{" + literal(kDefaultSet) + ", " + members + "}";
    }
    manifest_entries.push_back("{" + literal(m.key) + ", " + literal(m.prefix) + ", " + default_set + ", " +
                               permissions + "}");
    out << "\n";
  }
  out << "constexpr PermissionManifest kManifests[] = {\n";
  for (const auto& e : manifest_entries) out << "    " << e << ",\n";
  out << "};\n\n"
      << "constexpr PermissionRegistry kRegistry{" << literal(registry.app_manifest) << ", kManifests};\n\n";

  // The shell's operations.
  out << "constexpr ShellOperation kShellOperations[] = {\n";
  for (const auto& key : data.group_order) {
    const auto* m = registry.find(key);
    std::vector<std::string> ordered;
    for (const auto& r : *m->default_members) {
      for (const auto& command : m->commands) {
        if (permission_name("allow", command) == r.identifier) ordered.push_back(command);
      }
    }
    std::set<std::string> admitted(ordered.begin(), ordered.end());
    for (const auto& command : m->commands) {
      if (!admitted.contains(command)) ordered.push_back(command);
    }
    const auto support = data.shell_support.find(key);
    for (const auto& op : ordered) {
      bool supported = support != data.shell_support.end() && support->second.contains(op);
      out << "    {" << group_enum(*m->group) << ", " << literal(*m->group) << ", " << literal(op) << ", "
          << literal(m->prefix + op) << ", " << (admitted.contains(op) ? "true" : "false") << ", "
          << (supported ? "true" : "false") << "},\n";
    }
  }
  out << "};\n\n";

  // The resolved allow-list: every allowed command gets the capability's rules, the local rule
  // first, then one per remote URL pattern.
  const auto& cap = data.capability;
  std::string windows = string_array(out, "kWindowPatterns", cap.windows);
  std::string webviews = string_array(out, "kWebviewPatterns", cap.webviews);
  out << "constexpr AccessRuleData kRules[] = {\n";
  std::size_t rule_count = 0;
  if (cap.local) {
    out << "    {true, \"\"sv, " << windows << ", " << webviews << "},\n";
    ++rule_count;
  }
  for (const auto& url : cap.remote_urls) {
    out << "    {false, " << literal(url) << ", " << windows << ", " << webviews << "},\n";
    ++rule_count;
  }
  if (rule_count == 0) fail("the capability grants no origin");
  out << "};\n\n";

  auto command_list = [&](const std::string& name, std::vector<std::string> commands) {
    if (commands.empty()) return std::string("{}");
    std::sort(commands.begin(), commands.end());
    out << "constexpr ResolvedCommandData " << name << "[] = {\n";
    for (const auto& c : commands) out << "    {" << literal(c) << ", kRules},\n";
    out << "};\n\n";
    return name;
  };
  std::string allowed = command_list("kAllowed", resolved.allowed);
  std::string denied = command_list("kDenied", resolved.denied);
  out << "constexpr ResolvedAllowListData kAllowListSpec{" << allowed << ", " << denied << "};\n\n"
      << "}  // namespace\n\n"
         "const PermissionRegistry& permission_registry() { return kRegistry; }\n\n"
         "std::span<const ShellOperation> shell_operations() { return kShellOperations; }\n\n"
         "const ResolvedAllowListData& resolved_allow_list_data() { return kAllowListSpec; }\n\n"
         "}  // namespace brenvo::config\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: generate_allow_list <permissions.json> <output.cpp>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) fail(std::string("cannot read ") + argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    Data data = read_data(parse_strict(text.str()));

    std::vector<PermissionReference> grants;
    for (const auto& r : data.capability.permissions) grants.push_back({r.manifest, r.identifier});
    auto resolved = brenvo::config::resolve_permission_references(data.registry.registry, grants);
    if (!resolved) fail(resolved.error());

    std::string source = generate(data, *resolved);
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << source;
    if (!file.flush()) fail(std::string("cannot write ") + argv[2]);
    std::cout << "allow-list: " << data.registry.registry.manifests.size() << " manifests, "
              << data.registry.registry.permission_count() << " permissions, " << resolved->allowed.size()
              << " allowed and " << resolved->denied.size() << " denied commands\n";
  } catch (const std::exception& error) {
    std::cerr << "generate_allow_list: " << argv[1] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
