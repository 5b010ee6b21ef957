#pragma once
// A file system that stops answering, as a network file system whose server hangs: a FUSE file
// system of the test's own, served on /dev/fuse by a thread of the test, holding one empty file,
// "file". It never answers a FLUSH, which the kernel sends whenever a descriptor of the file is
// closed, also by a process that ends: a process killed while it holds the file open stays in the
// kernel, past every signal, until the file system goes. When it goes, its connection is aborted,
// every waiting request fails and such a process ends. Mounting takes CAP_SYS_ADMIN and /dev/fuse.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/unique_fd.hpp"
#include "support/error.hpp"

namespace brenvo::testing {

class HungFileSystem {
 public:
  // Mounts the file system on `mount_point` (made when missing); why the system refused otherwise.
  static std::expected<std::unique_ptr<HungFileSystem>, std::string> mount(const std::filesystem::path& mount_point) {
    std::error_code ec;
    std::filesystem::create_directories(mount_point, ec);
    if (ec) return std::unexpected("cannot make " + mount_point.string() + ": " + ec.message());
    UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (device.get() < 0) return std::unexpected("cannot open /dev/fuse: " + system_error_text(errno));
    const std::string options = "fd=" + std::to_string(device.get()) + ",rootmode=40000,user_id=" +
                                std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
    if (::mount("brenvo-hung", mount_point.c_str(), "fuse.brenvo-hung", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return std::unexpected("the system refuses to mount a FUSE file system here: " + system_error_text(errno));
    }
    std::unique_ptr<HungFileSystem> made(new HungFileSystem(mount_point, std::move(device)));
    if (!made->start()) return std::unexpected("cannot start the file system's thread");
    return made;
  }

  ~HungFileSystem() {
    (void)::write(wake_write_.get(), "x", 1);
    if (server_.joinable()) server_.join();
    // The last descriptor of the connection: closing it aborts it, and every waiting request fails.
    device_.reset();
    (void)::umount2(mount_point_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove(mount_point_, ec);
  }
  HungFileSystem(const HungFileSystem&) = delete;
  HungFileSystem& operator=(const HungFileSystem&) = delete;

  std::filesystem::path file() const { return mount_point_ / "file"; }
  // How many FLUSH requests wait for an answer that never comes.
  int flushes_waiting() const { return flushes_waiting_.load(); }

 private:
  static constexpr std::uint64_t kFileNode = 2;

  HungFileSystem(std::filesystem::path mount_point, UniqueFd device)
      : mount_point_(std::move(mount_point)), device_(std::move(device)) {}

  bool start() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    wake_read_.reset(ends[0]);
    wake_write_.reset(ends[1]);
    server_ = std::thread([this] { serve(); });
    return true;
  }

  void serve() {
    std::vector<char> buffer(1 << 20 | 1 << 12);
    for (;;) {
      pollfd entries[2] = {{device_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (entries[1].revents != 0) return;
      ssize_t got = ::read(device_.get(), buffer.data(), buffer.size());
      if (got < 0) {
        // ENOENT: the request was taken back before it was read.
        if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
        return;
      }
      if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) continue;
      fuse_in_header in{};
      std::memcpy(&in, buffer.data(), sizeof in);
      answer(in, buffer.data() + sizeof in, static_cast<std::size_t>(got) - sizeof in);
    }
  }

  static fuse_attr attributes(std::uint64_t node) {
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0444);
    attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
    attr.uid = ::getuid();
    attr.gid = ::getgid();
    attr.blksize = 4096;
    return attr;
  }

  void reply(const fuse_in_header& in, int error, const void* body = nullptr, std::size_t size = 0) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header head{static_cast<std::uint32_t>(out.size()), -error, in.unique};
    std::memcpy(out.data(), &head, sizeof head);
    if (size > 0) std::memcpy(out.data() + sizeof head, body, size);
    (void)::write(device_.get(), out.data(), out.size());
  }

  void answer(const fuse_in_header& in, const char* body, std::size_t size) {
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in asked{};
        std::memcpy(&asked, body, std::min(size, sizeof asked));
        fuse_init_out init{};
        init.major = FUSE_KERNEL_VERSION;
        init.minor = FUSE_KERNEL_MINOR_VERSION;
        init.max_readahead = asked.max_readahead;
        init.max_background = 16;
        init.congestion_threshold = 12;
        init.max_write = 4096;
        init.time_gran = 1;
        reply(in, 0, &init, sizeof init);
        return;
      }
      case FUSE_LOOKUP: {
        if (in.nodeid != FUSE_ROOT_ID || std::string_view(body, ::strnlen(body, size)) != "file") return reply(in, ENOENT);
        fuse_entry_out entry{};
        entry.nodeid = kFileNode;
        entry.attr = attributes(kFileNode);
        return reply(in, 0, &entry, sizeof entry);
      }
      case FUSE_GETATTR: {
        if (in.nodeid != FUSE_ROOT_ID && in.nodeid != kFileNode) return reply(in, ENOENT);
        fuse_attr_out attr{};
        attr.attr = attributes(in.nodeid);
        return reply(in, 0, &attr, sizeof attr);
      }
      case FUSE_OPEN: {
        fuse_open_out opened{};
        opened.fh = 1;
        return reply(in, 0, &opened, sizeof opened);
      }
      case FUSE_READ:
      case FUSE_RELEASE:
      case FUSE_DESTROY:
        return reply(in, 0);
      case FUSE_FLUSH:
        // Never answered: whoever closes the file waits.
        ++flushes_waiting_;
        return;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;  // answered by nobody
      default:
        return reply(in, ENOSYS);
    }
  }

  std::filesystem::path mount_point_;
  UniqueFd device_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread server_;
  std::atomic<int> flushes_waiting_{0};
};

}  // namespace brenvo::testing
