/*
 * Inflates an in-memory gzip input into a small pool of fixed-size chunks that move, under one
 * mutex, between `free_` (empty), `ready_` (filled, in order) and `handed_out_` (the chunk behind
 * the reader's last span). With a worker, `run` takes free chunks and `fill` decodes into them,
 * while `next` returns the previous chunk to `free_` before it waits for a ready one. Without a
 * worker, `next` calls `fill` itself on one reused chunk. `start` must succeed before `next` or
 * `finish`, since `fill` dereferences `z_`. An empty span marks the end; a decoding error is
 * reported only after every chunk filled before it has been handed out.
 */
#include "platform/runtime/gzip_stream.hpp"

#include <zlib.h>

#include <limits>
#include <system_error>

namespace brenvo {

namespace {

// `z_` holds a stream only after `inflateInit2` accepted it, so `inflateEnd` here always meets an
// initialised stream.
void end_decoder(z_stream_s* z) {
  inflateEnd(z);
  delete z;
}

}  // namespace

GzipStream::GzipStream(std::span<const std::byte> input, Options options)
    : input_(input), options_(options), z_(nullptr, end_decoder), in_(input.data()), in_left_(input.size()) {
  // Without a worker, the one chunk handed out is filled again each time.
  const std::size_t chunks = options_.worker ? kChunkCount : 1;
  for (std::size_t i = 0; i < chunks; ++i) free_.push_back(std::make_unique<Chunk>(options_.chunk_size));
}

// `stopping_` is set under the lock so that a worker waiting in `run` wakes and returns; a worker
// inside `fill` finishes that chunk first. Joining before the members go keeps the worker off
// freed chunks.
GzipStream::~GzipStream() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::expected<void, std::string> GzipStream::start() {
  auto z = std::make_unique<z_stream>();
  // 16 + MAX_WBITS: gzip framing, with the trailer's CRC-32 and length checked by zlib.
  if (inflateInit2(z.get(), 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("gzip decoder: out of memory"));
  z_.reset(z.release());
  if (!options_.worker) return {};
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the gzip decoder: ") + error.what());
  }
  return {};
}

// Each `inflate` call is offered all remaining input and the chunk's free space; consumed and
// produced byte counts are read back from `avail_in` and `avail_out`.
void GzipStream::fill(Chunk& chunk) {
  z_stream& z = *z_;
  chunk.size = 0;
  while (chunk.size < options_.chunk_size) {
    if (at_member_end_) {
      // Concatenated members are one stream, as gzip reads them.
      if (in_left_ == 0) {
        decoded_ = true;
        return;
      }
      // `inflateReset` keeps the gzip window setting from `inflateInit2`, so the next member's
      // header and trailer are parsed and checked in the same way.
      inflateReset(&z);
      at_member_end_ = false;
    }
    if (in_left_ == 0) {
      decode_error_ = "gzip stream: unexpected end of input";
      decoded_ = true;
      return;
    }
    // An input larger than `uInt` can describe is fed in slices of at most its maximum; the loop
    // comes back for the rest.
    const uInt in_now = static_cast<uInt>(std::min<std::size_t>(in_left_, std::numeric_limits<uInt>::max()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in_));
    z.avail_in = in_now;
    z.next_out = reinterpret_cast<Bytef*>(chunk.bytes.get() + chunk.size);
    z.avail_out = static_cast<uInt>(options_.chunk_size - chunk.size);
    const uInt out_before = z.avail_out;
    int status = inflate(&z, Z_NO_FLUSH);
    in_ += in_now - z.avail_in;
    in_left_ -= in_now - z.avail_in;
    chunk.size += out_before - z.avail_out;
    if (status == Z_STREAM_END) {
      at_member_end_ = true;
    } else if (status != Z_OK && !(status == Z_BUF_ERROR && z.avail_out == 0)) {
      decode_error_ = std::string("gzip stream: ") + (z.msg != nullptr ? z.msg : "damaged data");
      decoded_ = true;
      return;
    }
  }
}

// `decoded_` is written only on this thread once it runs, so it is read without the lock; `ended_`
// and `error_` are the copies the reader sees under the lock.
void GzipStream::run() {
  while (!decoded_) {
    std::unique_ptr<Chunk> chunk;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
      if (stopping_) return;
      chunk = std::move(free_.back());
      free_.pop_back();
    }
    fill(*chunk);
    std::lock_guard lock(mutex_);
    // An empty chunk goes back to `free_`, because an empty span tells the reader the stream has
    // ended.
    if (chunk->size > 0) ready_.push_back(std::move(chunk));
    else free_.push_back(std::move(chunk));
    if (decoded_) {
      ended_ = true;
      error_ = decode_error_;
    }
    changed_.notify_all();
  }
}

std::expected<std::span<const std::byte>, std::string> GzipStream::next() {
  if (!options_.worker) {
    if (!handed_out_) {
      // The single chunk made by the constructor is taken once and kept for every later call.
      handed_out_ = std::move(free_.back());
      free_.pop_back();
    }
    handed_out_->size = 0;
    if (!decoded_) fill(*handed_out_);
    if (handed_out_->size > 0) return std::span<const std::byte>(handed_out_->bytes.get(), handed_out_->size);
    if (!decode_error_.empty()) return std::unexpected(decode_error_);
    return std::span<const std::byte>();
  }
  std::unique_lock lock(mutex_);
  // Giving the previous chunk back here ends the validity of the span the caller held and lets the
  // worker refill it.
  if (handed_out_) {
    free_.push_back(std::move(handed_out_));
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
  if (!ready_.empty()) {
    handed_out_ = std::move(ready_.front());
    ready_.pop_front();
    return std::span<const std::byte>(handed_out_->bytes.get(), handed_out_->size);
  }
  if (!error_.empty()) return std::unexpected(error_);
  return std::span<const std::byte>();
}

// Chunks are discarded unread; the trailer's CRC-32 and length are checked only when `inflate`
// reaches the member's end, so draining is what verifies them.
std::expected<void, std::string> GzipStream::finish() {
  for (;;) {
    auto chunk = next();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
  }
}

}  // namespace brenvo
