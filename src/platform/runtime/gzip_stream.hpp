#pragma once
// A gzip decoder that inflates on a worker thread and hands the decompressed bytes over in
// large chunks, so that decompression and writing the files overlap (as a `tar | gzip -d`
// pipeline does). Unlike libarchive's own gzip reader it checks each member's CRC-32 and length,
// so a damaged archive is never installed as if it were whole.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct z_stream_s;

namespace brenvo {

class GzipStream {
 public:
  static constexpr std::size_t kChunkSize = 1 << 20;
  static constexpr std::size_t kChunkCount = 4;

  struct Options {
    // The most each chunk holds. Large ones let decompression and writing overlap.
    std::size_t chunk_size = kChunkSize;
    // Whether a worker thread decodes ahead of the reader. Without one, `next` decodes each
    // chunk on the reader's thread: the same decoding, which the fuzz target runs thousands of
    // times a second, where a thread per stream would cost more than the rest of it.
    bool worker = true;
  };

  explicit GzipStream(std::span<const std::byte> input) : GzipStream(input, Options{}) {}
  GzipStream(std::span<const std::byte> input, Options options);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Starts the decoder (and its worker); an error when no thread can be started or the decoder
  // has no memory.
  std::expected<void, std::string> start();

  // The next decompressed chunk, valid until the next call; empty at the end of the stream.
  // The error text names what is wrong with the stream.
  std::expected<std::span<const std::byte>, std::string> next();

  // Reads the stream to its end, so that its checksums are verified even though the reader
  // stopped at the tar end-of-archive blocks.
  std::expected<void, std::string> finish();

 private:
  struct Chunk {
    // Left uninitialised: inflate writes what is read, and a short stream touches only the
    // pages it fills.
    explicit Chunk(std::size_t capacity) : bytes(std::make_unique_for_overwrite<std::byte[]>(capacity)) {}
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size = 0;
  };
  void run();
  // Decodes into `chunk` until it is full or the stream ends; sets `decoded_` at the end (with
  // `decode_error_` for a damaged stream).
  void fill(Chunk& chunk);

  std::span<const std::byte> input_;
  Options options_;
  // The decoder's own state: the worker's alone once it runs, else the reader's.
  std::unique_ptr<z_stream_s, void (*)(z_stream_s*)> z_;
  const std::byte* in_ = nullptr;
  std::size_t in_left_ = 0;
  bool at_member_end_ = false;
  bool decoded_ = false;
  std::string decode_error_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Chunk>> free_;
  std::deque<std::unique_ptr<Chunk>> ready_;
  std::unique_ptr<Chunk> handed_out_;
  bool ended_ = false;       // the worker has queued its last chunk
  std::string error_;        // set with ended_ when the stream is damaged
  bool stopping_ = false;    // the reader gave up
  std::thread worker_;
};

}  // namespace brenvo
