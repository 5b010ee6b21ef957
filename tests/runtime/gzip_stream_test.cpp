#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/runtime/gzip_stream.hpp"

namespace brenvo {
namespace {

std::string gzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The installer's decoding, and the one on the reader's thread in small chunks that the fuzz
// target uses: both must give the same bytes and the same failures.
const GzipStream::Options kDecodings[] = {{}, {1000, false}};

std::expected<std::string, std::string> inflate_all(const std::string& compressed, GzipStream::Options options) {
  GzipStream stream(std::as_bytes(std::span<const char>(compressed.data(), compressed.size())), options);
  if (auto started = stream.start(); !started) return std::unexpected(started.error());
  std::string out;
  for (;;) {
    auto chunk = stream.next();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return out;
    out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
}

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 7;
  for (char& c : data) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  return data;
}

TEST(GzipStream, DecodesAcrossChunksAndConcatenatedMembers) {
  // Larger than all chunks together, so the worker must wait for the reader to hand them back.
  const std::string big = pattern(GzipStream::kChunkSize * (GzipStream::kChunkCount + 2) + 123);
  for (const auto& options : kDecodings) {
    SCOPED_TRACE(options.worker ? "worker" : "reader's thread");
    EXPECT_EQ(inflate_all(gzip(big), options), big);
    EXPECT_EQ(inflate_all(gzip("first ") + gzip("second"), options), "first second");
    EXPECT_EQ(inflate_all(gzip(""), options), "");
  }
}

TEST(GzipStream, ReportsDamageTruncationAndTrailingGarbage) {
  const std::string data = pattern(100000);
  std::string damaged = gzip(data);
  damaged[damaged.size() / 2] ^= 0x01;
  std::string bad_length = gzip(data);
  bad_length[bad_length.size() - 1] ^= 0x01;  // the trailer's length field
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"damaged", damaged},
      {"wrong length in the trailer", bad_length},
      {"truncated", gzip(data).substr(0, 5000)},
      {"without its trailer", gzip(data).substr(0, gzip(data).size() - 8)},
      {"trailing garbage", gzip(data) + "garbage"},
      {"empty input", ""},
      {"no gzip", "plain text, not gzip"},
  };
  for (const auto& options : kDecodings) {
    for (const Case& c : cases) {
      auto out = inflate_all(c.bytes, options);
      ASSERT_FALSE(out) << c.name << (options.worker ? "" : " (reader's thread)");
      EXPECT_TRUE(out.error().starts_with("gzip stream: ")) << c.name << ": " << out.error();
    }
  }
}

TEST(GzipStream, AReaderThatGivesUpEarlyStopsTheWorker) {
  const std::string compressed = gzip(pattern(GzipStream::kChunkSize * 16));
  GzipStream stream(std::as_bytes(std::span<const char>(compressed.data(), compressed.size())));
  ASSERT_TRUE(stream.start());
  ASSERT_TRUE(stream.next());
  // Leaving scope must not hang on a worker blocked on a full queue.
}

}  // namespace
}  // namespace brenvo
