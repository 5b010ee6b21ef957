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

namespace brenvo {

class GzipStream {
 public:
  static constexpr std::size_t kChunkSize = 1 << 20;
  static constexpr std::size_t kChunkCount = 4;

  explicit GzipStream(std::span<const std::byte> input);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Starts the worker; an error when no thread can be started.
  std::expected<void, std::string> start();

  // The next decompressed chunk, valid until the next call; empty at the end of the stream.
  // The error text names what is wrong with the stream.
  std::expected<std::span<const std::byte>, std::string> next();

  // Reads the stream to its end, so that its checksums are verified even though the reader
  // stopped at the tar end-of-archive blocks.
  std::expected<void, std::string> finish();

 private:
  struct Chunk {
    std::vector<std::byte> bytes;
    std::size_t size = 0;
  };
  void run();

  std::span<const std::byte> input_;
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
