#pragma once
// Makes one system call fail, as a sandbox, a full descriptor table or a refused access does. A
// seccomp filter cannot be taken back: tests install it in a forked copy of themselves.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace brenvo::testing {

// System call `nr` fails with `error` in this process and its children from now on. False when
// seccomp filters cannot be installed here.
inline bool refuse_system_call(unsigned nr, int error) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// System call `nr` fails with `error` when its argument number `arg` (from 0) equals `value`, in
// this process and its children from now on; every other call goes through. False when seccomp
// filters cannot be installed here.
inline bool refuse_system_call_with(unsigned nr, unsigned arg, std::uint64_t value, int error) {
  const auto low = static_cast<unsigned>(offsetof(seccomp_data, args) + arg * sizeof(std::uint64_t));
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low),  // the argument's low half (little-endian)
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(value), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(value >> 32), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What `body` answers in a forked copy of the test in which `refuse` has made a system call fail
// (a seccomp filter cannot be taken back). Nothing when `refuse` finds seccomp filters
// unavailable; an unexpected text when the copy could not be started or did not answer.
inline std::optional<std::expected<std::string, std::string>> answer_in_forked_copy(
    const std::function<bool()>& refuse, const std::function<std::string()>& body) {
  constexpr int kNoSeccomp = 77;
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return std::unexpected("pipe: " + system_error_text(errno));
  pid_t copy = ::fork();
  if (copy < 0) return std::unexpected("fork: " + system_error_text(errno));
  if (copy == 0) {
    ::close(answer[0]);
    if (!refuse()) ::_exit(kNoSeccomp);
    const std::string text = body();
    bool sent = ::write(answer[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(answer[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(answer[0]);
  int raw = 0;
  while (::waitpid(copy, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(raw) && WEXITSTATUS(raw) == kNoSeccomp) return std::nullopt;
  if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return std::unexpected(std::string("the forked copy did not answer"));
  return text;
}

}  // namespace brenvo::testing
