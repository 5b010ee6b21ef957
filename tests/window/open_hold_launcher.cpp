// brenvo_open_hold_launcher FLAGS PROGRAM [ARGS...]: runs PROGRAM (its path, no PATH search) with
// every openat() whose flags are exactly FLAGS (a number) stopped until a supervisor answers it:
// a seccomp filter hands those calls to a listener, which is sent to the supervisor over the
// Unix socket the launcher finds as its descriptor 3. What PROGRAM starts is under the filter too.
// Exit code 2 when the filter cannot be installed or the listener not sent.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

int install_filter(unsigned flags) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * sizeof(__u64)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

bool send_fd(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: brenvo_open_hold_launcher FLAGS PROGRAM [ARGS...]\n");
    return 2;
  }
  const int listener = install_filter(static_cast<unsigned>(std::strtoul(argv[1], nullptr, 0)));
  if (listener < 0) {
    std::fprintf(stderr, "brenvo_open_hold_launcher: seccomp: %s\n", std::strerror(errno));
    return 2;
  }
  if (!send_fd(3, listener)) {
    std::fprintf(stderr, "brenvo_open_hold_launcher: send the listener: %s\n", std::strerror(errno));
    return 2;
  }
  ::close(listener);
  ::close(3);
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "brenvo_open_hold_launcher: exec %s: %s\n", argv[2], std::strerror(errno));
  return 2;
}
