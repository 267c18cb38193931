#pragma once

// The body of a chunked HTTP/1.1 response, decoded as it arrives in pieces of any size: chunk
// data goes to the caller, the framing (sizes, extensions, line ends, trailer fields) is checked
// and dropped. An event stream brings many small chunks; a general message parser spends several
// times more per chunk on them than this does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vestigar::net {

class ChunkedDecoder {
 public:
  enum class Status : std::uint8_t {
    More,           // the body goes on
    Done,           // the last chunk and the trailer section have been read
    BadChunk,       // a malformed chunk size or a missing line end
    BadExtension,   // a malformed chunk extension
    TrailerTooLong  // the trailer section exceeds kMaxTrailerBytes
  };

  static constexpr std::size_t kMaxTrailerBytes = 100 * 1024;

  // Decodes from `bytes` until they are used up or the body ends or fails. Each run of chunk data
  // is handed to on_data(data, size, chunk_ends): a chunk that lies whole in `bytes` comes in one
  // call. Returns the bytes used: all of them unless the body ended or failed before their end.
  template <typename OnData>
  std::size_t feed(std::string_view bytes, OnData&& on_data) {
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    while (at < end && status_ == Status::More) {
      if (state_ == State::Size && digits_ == 0) {
        // The usual case first: a whole chunk, without extensions, lies in the bytes.
        const char* digit = at;
        std::uint64_t size = 0;
        for (int value = 0; digit < end && digit - at < 16 &&
                            (value = kHexValues[static_cast<unsigned char>(*digit)]) >= 0;
             ++digit) {
          size = size << 4 | static_cast<std::uint64_t>(value);
        }
        const auto after = static_cast<std::uint64_t>(end - digit);
        if (digit != at && size != 0 && after >= 4 && size <= after - 4 && digit[0] == '\r' &&
            digit[1] == '\n' && digit[2 + size] == '\r' && digit[3 + size] == '\n') {
          on_data(digit + 2, static_cast<std::size_t>(size), true);
          at = digit + 4 + size;
          continue;
        }
      }
      switch (state_) {
        case State::Data: {
          const auto available = static_cast<std::uint64_t>(end - at);
          const auto n = static_cast<std::size_t>(available < remaining_ ? available : remaining_);
          remaining_ -= n;
          on_data(at, n, remaining_ == 0);
          at += n;
          if (remaining_ == 0) state_ = State::DataCr;
          break;
        }
        case State::DataCr:
          if (end - at >= 2 && at[0] == '\r' && at[1] == '\n') {
            at += 2;  // the usual case, in one step
            state_ = State::Size;
            break;
          }
          state_ = State::DataLf;
          if (*at++ != '\r') status_ = Status::BadChunk;
          break;
        case State::DataLf:
          state_ = State::Size;
          if (*at++ != '\n') status_ = Status::BadChunk;
          break;
        case State::Size:
          // The digits in a tight loop, then the byte after them.
          while (at < end && status_ == Status::More) {
            const int digit = kHexValues[static_cast<unsigned char>(*at)];
            if (digit < 0) break;
            add_digit(digit);
            ++at;
          }
          if (at < end && status_ == Status::More) end_of_size(*at++);
          break;
        case State::Extension:
          extension_byte(*at++);
          break;
        case State::SizeLf:
          if (*at++ != '\n') {
            status_ = Status::BadChunk;
          } else if (last_) {
            state_ = State::Trailer;
          } else {
            state_ = State::Data;
            remaining_ = size_;
            size_ = 0;
            digits_ = 0;
          }
          break;
        case State::Trailer:
        case State::TrailerLf:
          trailer_byte(*at++);
          break;
      }
    }
    return static_cast<std::size_t>(at - bytes.data());
  }

  Status status() const noexcept { return status_; }

 private:
  enum class State : std::uint8_t {
    Size,
    Extension,
    SizeLf,
    Data,
    DataCr,
    DataLf,
    Trailer,
    TrailerLf
  };

  // The value of each byte as a hex digit, -1 for the others.
  static constexpr auto kHexValues = [] {
    std::array<std::int8_t, 256> values{};
    for (int c = 0; c < 256; ++c) {
      values[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                  : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                  : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                         : std::int8_t{-1};
    }
    return values;
  }();

  void add_digit(int digit) {
    // Sixteen digits hold any 64-bit size; more are accepted only as leading zeros.
    if (size_ >> 60 != 0) {
      status_ = Status::BadChunk;
      return;
    }
    size_ = size_ << 4 | static_cast<std::uint64_t>(digit);
    ++digits_;
  }

  // The first byte after the digits of a size.
  void end_of_size(char c) {
    if (digits_ == 0) {
      status_ = Status::BadChunk;
      return;
    }
    last_ = size_ == 0;
    if (c == '\r') {
      state_ = State::SizeLf;
    } else if (c == ';' || c == ' ' || c == '\t') {
      state_ = State::Extension;
    } else {
      status_ = Status::BadExtension;
    }
  }

  // Extensions are skipped: nothing here uses them. Only what cannot be part of one is refused.
  void extension_byte(char c) {
    if (c == '\r') {
      state_ = State::SizeLf;
    } else if (c == '\n' || c == '\0') {
      status_ = Status::BadExtension;
    }
  }

  // Trailer fields are dropped; an empty line ends them and the body.
  void trailer_byte(char c) {
    if (++trailer_bytes_ > kMaxTrailerBytes) {
      status_ = Status::TrailerTooLong;
      return;
    }
    if (state_ == State::TrailerLf) {
      if (c != '\n') {
        status_ = Status::BadChunk;
        return;
      }
      if (line_bytes_ == 0) {
        status_ = Status::Done;
        return;
      }
      line_bytes_ = 0;
      state_ = State::Trailer;
      return;
    }
    if (c == '\r') {
      state_ = State::TrailerLf;
    } else if (c == '\n') {
      status_ = Status::BadChunk;
    } else {
      ++line_bytes_;
    }
  }

  State state_ = State::Size;
  Status status_ = Status::More;
  std::uint64_t size_ = 0;       // of the chunk whose size line is read
  std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
  std::size_t digits_ = 0;       // of the size read so far
  std::size_t line_bytes_ = 0;   // of the trailer line read so far
  std::size_t trailer_bytes_ = 0;
  bool last_ = false;  // the size line read is the last chunk's
};

}  // namespace vestigar::net
