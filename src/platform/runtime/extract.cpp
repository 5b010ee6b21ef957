#include "platform/runtime/extract.hpp"

#include "platform/runtime/gzip_stream.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <cerrno>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace brenvo {
namespace {

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

// The disk writer's text with the system's reason: libarchive says only "Write failed" when
// write(2) met a full disk, and keeps the errno apart.
std::string write_error_text(archive* writer) {
  const int code = archive_errno(writer);
  if (code <= 0) return error_text(writer);
  return fmt::format("{}: {}", error_text(writer), system_error_text(code));
}

// The disk writer answers ARCHIVE_WARN for a write(2) that failed (a full disk among others) and
// then pads the file with a hole to its full size. A warning that carries a system error is a
// failure: the file on disk is not what the archive holds.
bool write_failed(archive* writer, int status) {
  return status < ARCHIVE_WARN || (status < ARCHIVE_OK && archive_errno(writer) > 0);
}

// An entry path is accepted when it is relative and has no ".." component; "." components and
// ordinary names are fine (every entry begins with "./").
bool is_safe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (component == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

bool lexically_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.lexically_normal();
  auto r = root.lexically_normal();
  auto root_end = std::mismatch(r.begin(), r.end(), p.begin(), p.end()).first;
  // A trailing empty element of the root ("dir/") matches anything.
  return root_end == r.end() || (std::next(root_end) == r.end() && root_end->empty());
}

la_ssize_t read_decompressed(archive* reader, void* client, const void** buffer) {
  auto chunk = static_cast<GzipStream*>(client)->next();
  if (!chunk) {
    archive_set_error(reader, EIO, "%s", chunk.error().c_str());
    return ARCHIVE_FATAL;
  }
  *buffer = chunk->data();
  return static_cast<la_ssize_t>(chunk->size());
}

}  // namespace

VoidResult extract_runtime_archive(std::span<const std::byte> bytes, const std::filesystem::path& requested,
                                   const std::function<void()>& on_entry, GzipStream::Options decoding) {
  // The writer refuses any path with a ".." in it, the destination's own included: resolve it.
  std::error_code resolve_error;
  const std::filesystem::path destination = std::filesystem::canonical(requested, resolve_error);
  if (resolve_error) {
    return fail_message(fmt::format("read runtime archive: {}: {}", path_display(requested),
                                    system_error_text(resolve_error.value())));
  }
  GzipStream gzip(bytes, decoding);
  if (auto started = gzip.start(); !started) return fail_message(fmt::format("read runtime archive: {}", started.error()));
  std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
  std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
  if (!reader || !writer) return fail_message("read runtime archive: out of memory");
  // The tar reader sees the decompressed stream; the gzip layer is ours (see GzipStream).
  archive_read_support_format_tar(reader.get());
  // No owner, no full permission bits: the process's umask applies and setuid bits never come
  // back. Paths are checked here before they reach the writer; the writer refuses ".." as well.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  if (archive_read_open(reader.get(), &gzip, nullptr, read_decompressed, nullptr) != ARCHIVE_OK) {
    return fail_message(fmt::format("read runtime archive: {}", error_text(reader.get())));
  }

  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) {
      // The tar ends before the gzip trailer: read on, so that its checksum is verified.
      if (auto finished = gzip.finish(); !finished) {
        return fail_message(fmt::format("read runtime archive entry: {}", finished.error()));
      }
      break;
    }
    if (status < ARCHIVE_WARN) {
      return fail_message(fmt::format("read runtime archive entry: {}", error_text(reader.get())));
    }
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) {
      return fail_message(fmt::format("read runtime archive path: {}", error_text(reader.get())));
    }
    const std::string path = raw_path;
    if (!is_safe_entry_path(path)) return fail_message(fmt::format("unsafe path in runtime archive: {}", path));

    const mode_t type = archive_entry_filetype(entry);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      return fail_message(fmt::format("unpack runtime entry {}: unsupported entry type", path));
    }
    const std::filesystem::path target = destination / path;
    if (!lexically_within(target, destination)) {
      return fail_message(fmt::format("runtime entry escaped destination: {}", path));
    }
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    const la_int64_t expected_size = type == AE_IFREG ? archive_entry_size(entry) : 0;
    if (write_failed(writer.get(), archive_write_header(writer.get(), entry))) {
      return fail_message(fmt::format("unpack runtime entry {}: {}", path, write_error_text(writer.get())));
    }
    la_int64_t written = 0;
    if (expected_size > 0) {
      for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) {
          return fail_message(fmt::format("unpack runtime entry {}: {}", path, error_text(reader.get())));
        }
        // Any warning here means bytes that did not reach the file.
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_OK) {
          return fail_message(fmt::format("unpack runtime entry {}: {}", path, write_error_text(writer.get())));
        }
        written += static_cast<la_int64_t>(size);
      }
    }
    if (written != expected_size) {
      return fail_message(
          fmt::format("unpack runtime entry {}: {} of {} bytes written", path, written, expected_size));
    }
    if (write_failed(writer.get(), archive_write_finish_entry(writer.get()))) {
      return fail_message(fmt::format("unpack runtime entry {}: {}", path, write_error_text(writer.get())));
    }
    if (on_entry) on_entry();
  }
  // Directory times are restored last, once nothing more is written into them.
  if (write_failed(writer.get(), archive_write_close(writer.get()))) {
    return fail_message(fmt::format("unpack runtime entry {}: {}", ".", write_error_text(writer.get())));
  }
  return {};
}

}  // namespace brenvo
