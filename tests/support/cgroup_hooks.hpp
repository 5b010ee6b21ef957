#pragma once
// Lets a test start kept children as on a system that delegates no cgroup to the host, to see
// what is reached then. The host has no switch of its own for this: only test code reaches it,
// through this header.

namespace brenvo::testing_hooks {
void keep_children_without_cgroup(bool without);
}  // namespace brenvo::testing_hooks

namespace brenvo::testing {

// Kept children start without a cgroup while it exists.
class WithoutCgroup {
 public:
  WithoutCgroup() { testing_hooks::keep_children_without_cgroup(true); }
  ~WithoutCgroup() { testing_hooks::keep_children_without_cgroup(false); }
  WithoutCgroup(const WithoutCgroup&) = delete;
  WithoutCgroup& operator=(const WithoutCgroup&) = delete;
};

}  // namespace brenvo::testing
