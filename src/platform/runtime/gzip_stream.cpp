#include "platform/runtime/gzip_stream.hpp"

#include <zlib.h>

#include <limits>
#include <system_error>

namespace brenvo {

GzipStream::GzipStream(std::span<const std::byte> input) : input_(input) {
  for (std::size_t i = 0; i < kChunkCount; ++i) {
    auto chunk = std::make_unique<Chunk>();
    chunk->bytes.resize(kChunkSize);
    free_.push_back(std::move(chunk));
  }
}

GzipStream::~GzipStream() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::expected<void, std::string> GzipStream::start() {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the gzip decoder: ") + error.what());
  }
  return {};
}

void GzipStream::run() {
  z_stream z{};
  // 16 + MAX_WBITS: gzip framing, with the trailer's CRC-32 and length checked by zlib.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = "gzip decoder: out of memory";
    changed_.notify_all();
    return;
  }
  const std::byte* in = input_.data();
  std::size_t in_left = input_.size();
  std::string error;
  bool at_member_end = false;
  bool done = false;
  while (!done) {
    std::unique_ptr<Chunk> chunk;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
      if (stopping_) break;
      chunk = std::move(free_.back());
      free_.pop_back();
    }
    chunk->size = 0;
    while (chunk->size < chunk->bytes.size()) {
      if (at_member_end) {
        // Concatenated members are one stream, as gzip reads them.
        if (in_left == 0) {
          done = true;
          break;
        }
        inflateReset(&z);
        at_member_end = false;
      }
      if (in_left == 0) {
        error = "gzip stream: unexpected end of input";
        done = true;
        break;
      }
      const uInt in_now = static_cast<uInt>(std::min<std::size_t>(in_left, std::numeric_limits<uInt>::max()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in));
      z.avail_in = in_now;
      z.next_out = reinterpret_cast<Bytef*>(chunk->bytes.data() + chunk->size);
      z.avail_out = static_cast<uInt>(chunk->bytes.size() - chunk->size);
      const uInt out_before = z.avail_out;
      int status = inflate(&z, Z_NO_FLUSH);
      in += in_now - z.avail_in;
      in_left -= in_now - z.avail_in;
      chunk->size += out_before - z.avail_out;
      if (status == Z_STREAM_END) {
        at_member_end = true;
      } else if (status != Z_OK && !(status == Z_BUF_ERROR && z.avail_out == 0)) {
        error = std::string("gzip stream: ") + (z.msg != nullptr ? z.msg : "damaged data");
        done = true;
        break;
      }
    }
    std::lock_guard lock(mutex_);
    if (chunk->size > 0) ready_.push_back(std::move(chunk));
    else free_.push_back(std::move(chunk));
    if (done) {
      ended_ = true;
      error_ = std::move(error);
    }
    changed_.notify_all();
  }
  inflateEnd(&z);
}

std::expected<std::span<const std::byte>, std::string> GzipStream::next() {
  std::unique_lock lock(mutex_);
  if (handed_out_) {
    free_.push_back(std::move(handed_out_));
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
  if (!ready_.empty()) {
    handed_out_ = std::move(ready_.front());
    ready_.pop_front();
    return std::span<const std::byte>(handed_out_->bytes.data(), handed_out_->size);
  }
  if (!error_.empty()) return std::unexpected(error_);
  return std::span<const std::byte>();
}

std::expected<void, std::string> GzipStream::finish() {
  for (;;) {
    auto chunk = next();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
  }
}

}  // namespace brenvo
