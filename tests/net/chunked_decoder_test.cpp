/*
 * Checks that the decoder for HTTP/1.1 chunked bodies gives the same chunks, final status and
 * count of bytes taken however the input is cut up. The decode helper feeds a body piece by piece
 * through one decoder and gathers what the callback reports. The table runs each body with many
 * piece sizes, and a second test counts callback calls.
 */
#include "net/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vestigar::net {
namespace {

using Status = ChunkedDecoder::Status;

struct Decoded {
  std::vector<std::string> chunks;  // completed chunks
  std::string open;                 // data of a chunk not complete yet
  Status status = Status::More;
  std::size_t used = 0;
  std::size_t calls = 0;
};

// Feeds `body` in pieces of at most `piece` bytes (0: all at once); a piece after the body ended
// or failed is not offered.
Decoded decode(std::string_view body, std::size_t piece) {
  ChunkedDecoder decoder;
  Decoded out;
  // Data may come in several parts, so they gather in open until one is marked as the end of its
  // chunk.
  const auto on_data = [&out](const char* data, std::size_t size, bool chunk_ends) {
    ++out.calls;
    out.open.append(data, size);
    if (chunk_ends) {
      out.chunks.push_back(out.open);
      out.open.clear();
    }
  };
  std::size_t at = 0;
  while (at < body.size() && decoder.status() == Status::More) {
    const std::string_view bytes = body.substr(at, piece == 0 ? body.size() : piece);
    const std::size_t used = decoder.feed(bytes, on_data);
    // Unless the body ended or failed, the decoder must take every byte it is offered.
    EXPECT_TRUE(used == bytes.size() || decoder.status() != Status::More);
    at += used;
    if (used < bytes.size()) break;
  }
  out.status = decoder.status();
  out.used = at;
  return out;
}

TEST(ChunkedDecoder, DecodesBodiesWhereverTheReadsSplitThem) {
  const std::string long_trailer =
      "0\r\nX-Pad: " + std::string(ChunkedDecoder::kMaxTrailerBytes, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> chunks;
    Status status;
    std::size_t used;  // bytes taken when the body ended or failed
  };
  // When a body fails, the offending byte counts as taken: in "3\r\nabcX" the X is byte 7. The
  // chunk "abc" is still reported, because its end is marked before the line break after it is
  // checked. Leading zeros do not count towards the 64-bit limit. The long trailer fails one byte
  // past the maximum: 3 bytes for "0\r\n", the maximum, and 1 more.
  const std::vector<Case> cases = {
      {"two chunks", "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", {"hello", "abc"}, Status::Done, 23},
      {"upper-case digits and leading zeros",
       "0A\r\n0123456789\r\n000\r\n\r\n",
       {"0123456789"},
       Status::Done,
       23},
      {"extensions are skipped",
       "3;name=value\r\nabc\r\n2 ; q=\"a b\"\r\nde\r\n0;last\r\n\r\n",
       {"abc", "de"},
       Status::Done,
       46},
      {"trailer fields are dropped",
       "1\r\nx\r\n0\r\nExpires: never\r\nX-A: b\r\n\r\n",
       {"x"},
       Status::Done,
       35},
      {"bytes after the end are left", "1\r\nx\r\n0\r\n\r\nHTTP/1.1", {"x"}, Status::Done, 11},
      {"incomplete", "5\r\nhello\r\n4\r\nab", {"hello"}, Status::More, 15},
      {"no digits", "\r\nabc\r\n", {}, Status::BadChunk, 1},
      {"not hex", "zz\r\n", {}, Status::BadChunk, 1},
      {"data longer than its size", "3\r\nabcX\r\n", {"abc"}, Status::BadChunk, 7},
      {"line feed without carriage return", "3\nabc\r\n", {}, Status::BadExtension, 2},
      {"carriage return without line feed", "3\rabc\r\n", {}, Status::BadChunk, 3},
      {"a size beyond 64 bits", "10000000000000000\r\n", {}, Status::BadChunk, 17},
      {"sixteen digits fit", "00000000000000001\r\nx\r\n0\r\n\r\n", {"x"}, Status::Done, 27},
      {"bare line feed in the trailer", "0\r\nX: y\n\r\n", {}, Status::BadChunk, 8},
      {"trailer section too long",
       long_trailer,
       {},
       Status::TrailerTooLong,
       ChunkedDecoder::kMaxTrailerBytes + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All at once, byte by byte, and split in two at every position.
    std::vector<std::size_t> pieces = {0, 1};
    // Trying every size takes time that grows with the square of the length, so the long trailer
    // is fed only whole and byte by byte.
    if (c.body.size() < 200) {
      for (std::size_t i = 2; i < c.body.size(); ++i) pieces.push_back(i);
    }
    for (const std::size_t piece : pieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const Decoded got = decode(c.body, piece);
      EXPECT_EQ(got.chunks, c.chunks);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.used, c.used);
    }
  }
}

TEST(ChunkedDecoder, AChunkWholeInOneReadComesInOneCall) {
  const Decoded got = decode("5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", 0);
  // The closing chunk of size zero makes no call, so three size lines give two.
  EXPECT_EQ(got.calls, 2u);
  // Split inside the data: the chunk comes in two calls, its end marked once.
  const Decoded split = decode("5\r\nhello\r\n0\r\n\r\n", 5);
  EXPECT_EQ(split.chunks, (std::vector<std::string>{"hello"}));
  EXPECT_EQ(split.calls, 2u);
}

}  // namespace
}  // namespace vestigar::net
