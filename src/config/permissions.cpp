/*
 * Looks up manifests and permissions by binary search, and expands a grant's permission references
 * into flat, deduplicated lists of allowed and denied command names. The lookups need manifests
 * ordered by key and each manifest's permissions ordered by identifier.
 * resolve_permission_references feeds each qualified reference to one Resolver. The Resolver
 * recurses through a manifest's default set, prefixes each command with the manifest's command
 * prefix, and keeps commands in first-seen order.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <unordered_set>

namespace brenvo::config {

const CommandPermission* PermissionManifest::find_permission(std::string_view identifier) const {
  // lower_bound requires permissions sorted by identifier. A missing identifier gives null, and
  // among duplicates the first is returned.
  auto it = std::lower_bound(permissions.begin(), permissions.end(), identifier,
                             [](const CommandPermission& p, std::string_view id) { return p.identifier < id; });
  return it != permissions.end() && it->identifier == identifier ? &*it : nullptr;
}

const PermissionManifest* PermissionRegistry::find(std::string_view key) const {
  auto it = std::lower_bound(manifests.begin(), manifests.end(), key,
                             [](const PermissionManifest& m, std::string_view k) { return m.key < k; });
  return it != manifests.end() && it->key == key ? &*it : nullptr;
}

std::size_t PermissionRegistry::permission_count() const {
  std::size_t count = 0;
  for (const auto& manifest : manifests) count += manifest.permissions.size();
  return count;
}

namespace {

class Resolver {
 public:
  explicit Resolver(const PermissionRegistry& registry) : registry_(registry) {}

  // A reference with an empty manifest name resolves against the holder, the manifest whose
  // default set lists it. At top level the holder is null, so the named manifest is looked up.
  std::expected<void, std::string> expand(const PermissionManifest* holder, const PermissionReference& ref) {
    const PermissionManifest* manifest = holder;
    if (!ref.manifest.empty() || holder == nullptr) {
      manifest = registry_.find(ref.manifest);
      if (manifest == nullptr) return std::unexpected("unknown permission manifest: " + std::string(ref.manifest));
    }
    // visiting_ holds the sets on the current recursion path, so a set reaching itself is refused.
    // The same set reached along separate paths expands again, and add drops the repeated
    // commands.
    if (manifest->default_set && manifest->default_set->identifier == ref.identifier) {
      std::string set_key = std::string(manifest->key) + ":" + std::string(ref.identifier);
      if (!visiting_.insert(set_key).second) return std::unexpected("permission set contains itself: " + set_key);
      for (const auto& member : manifest->default_set->members) {
        if (auto done = expand(manifest, member); !done) return done;
      }
      visiting_.erase(set_key);
      return {};
    }
    const CommandPermission* permission = manifest->find_permission(ref.identifier);
    if (permission == nullptr) {
      return std::unexpected("unknown permission " + std::string(ref.identifier) + " in manifest " +
                             std::string(manifest->key));
    }
    for (auto command : permission->allowed_commands) add(result_.allowed, seen_allowed_, *manifest, command);
    for (auto command : permission->denied_commands) add(result_.denied, seen_denied_, *manifest, command);
    return {};
  }

  // Moves the result out, so call it once, after every expand.
  ResolvedCommands take() { return std::move(result_); }

 private:
  static void add(std::vector<std::string>& out, std::unordered_set<std::string>& seen,
                  const PermissionManifest& manifest, std::string_view command) {
    // A prefix "p:" and command "read" give "p:read". Allowed and denied keep separate seen sets,
    // so one command can land in both lists.
    std::string identifier = std::string(manifest.command_prefix) + std::string(command);
    if (seen.insert(identifier).second) out.push_back(std::move(identifier));
  }

  const PermissionRegistry& registry_;
  ResolvedCommands result_;
  std::unordered_set<std::string> seen_allowed_;
  std::unordered_set<std::string> seen_denied_;
  std::unordered_set<std::string> visiting_;
};

}  // namespace

std::expected<ResolvedCommands, std::string> resolve_permission_references(
    const PermissionRegistry& registry, std::span<const PermissionReference> references) {
  Resolver resolver(registry);
  for (const auto& ref : references) {
    // A grant names its manifest; an unqualified grant has no manifest to fall back on.
    if (ref.manifest.empty()) return std::unexpected("unqualified grant: " + std::string(ref.identifier));
    // References are expanded in order; the first error ends resolution and the partial result is
    // discarded.
    if (auto done = resolver.expand(nullptr, ref); !done) return std::unexpected(done.error());
  }
  return resolver.take();
}

}  // namespace brenvo::config
