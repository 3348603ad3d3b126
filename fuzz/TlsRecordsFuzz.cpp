// The link's own TLS record layer reading what anyone on the path can send it once the handshake
// is done. A TlsRecords with fixed keys works one end of a non-blocking socket pair; the input is
// a script that makes records on the other end (sealed here with the same keys and sequence
// numbers, so that valid records, alerts, empty records and records at the size limits occur),
// mixes in raw bytes and flipped bits, and chooses how the bytes are split across the stream's
// reads and how much room each read has. The stream also writes, through a small send buffer, so
// that its writes go out in parts while records arrive and fail.
//
// What the stream does is checked against a reading of the same bytes made here, independently:
//  - it delivers exactly the plaintexts of the application-data records before the first record
//    that fails or closes the stream, in order, nothing of a record before all of it has
//    arrived, and nothing after a close_notify;
//  - it waits for more only when the socket holds nothing more and every complete record's
//    plaintext has been taken; it never waits for the socket to become writable on a read;
//  - it ends as the reading says, with its error, once the bytes that decide it have arrived,
//    and every later read and write fails alike (a close_notify reads as end of stream again);
//  - what it writes opens as records of the writing keys, in sequence, each holding at most 2^14
//    of the bytes written, in order, followed by one fatal alert with the reading's description
//    when the stream fails with one and no record of its own was still partly unsent, else none;
//  - it never holds more than a whole record received and a send's sealed records, nothing to
//    receive with once it has ended, and nothing at all while it waits with no partial record
//    received and nothing unsent (the sanitizer's allocator tells what the stream's calls leave
//    allocated).
//
// The script: its first byte sets the stream up. Bits 0-1 choose the reading direction's first
// sequence number: 1 (as after the handshake), 0, 2^32 - 1 (the nonce's carry), or 1 to 4 short
// of the limit (bits 4-5 say how many); bit 2 gives the stream's socket a small send buffer;
// bit 3 starts the writing direction 1 to 4 records short of the limit (bits 4-5). Then
// operations, one byte each, its low four bits the kind and its high four bits an argument n,
// some followed by bytes of their own:
//   0, 12  seal an application-data record of recordLengths[n] bytes (n 14: the length in the
//          next two bytes, big-endian; n 15: in the next byte)
//   1      seal an alert: a close_notify when n is 0, else the next two bytes (level, description)
//   2      seal a record of the next byte's type holding as many of the bytes after it as the
//          next byte says
//   3, 15  flip bit n % 8 of the last record made, at the offset (from its start, modulo its
//          length) in the next two bytes
//   4      append n of the input's next bytes as they are (n 15: as many as the next byte says)
//   5      skip n + 1 of the sender's sequence numbers (n 15: step one back, a replay)
//   6, 13  send pushLengths[n] of the bytes made so far to the socket
//   7, 14  read once, with room for readLengths[n] bytes
//   8      read with room for readLengths[n] bytes until the stream waits or ends
//   9      write writeLengths[n] bytes through the stream, or again the write that waited
//   10     take off the socket what the stream has written
//   11     send everything made so far and end the socket; nothing made later is sent
// At the end of the script everything made is sent, the stream is read until it waits, the
// socket is ended (if it was not yet), and the stream is read until it ends.

#include "link/transport/TlsRecords.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

using namespace ambrix;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Direction = TlsRecords::Direction;
using Wait = TlsChannel::Wait;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "TlsRecordsFuzz: %s\n", what);
  std::abort();
}

void check(bool holds, const char* what) {
  if (!holds) fault(what);
}

constexpr std::size_t headerLength = 5;
constexpr std::size_t tagLength = 16;
constexpr std::size_t maxPlaintext = std::size_t{1} << 14;
constexpr std::size_t maxCiphertext = maxPlaintext + 256;
constexpr int emptyRecordsAllowed = 32;
constexpr int noAlert = -1;
// What one input may make and write in all, so that an input stays quick.
constexpr std::size_t madeLimit = std::size_t{1} << 19;
constexpr std::size_t writtenLimit = std::size_t{1} << 19;
// Reads a push may make to let the socket take more, before the stream counts as stuck.
constexpr int readsToMakeRoom = 10000;

constexpr std::size_t recordLengths[14] = {0,    1,    2,     13,    100,   1000,  4075,
                                           4076, 8000, 16383, 16384, 16385, 16624, 16625};
constexpr std::size_t pushLengths[16] = {1,   2,    3,    4,    5,     6,     7, 16,
                                         21, 100, 1000, 4096, 4097, 16389, 65536, SIZE_MAX};
constexpr std::size_t readLengths[16] = {1,    2,    3,    4,    5,     7,     16,    17,
                                         100, 1000, 4075, 4096, 4097, 16384, 16385, 65536};
constexpr std::size_t writeLengths[16] = {1,     2,     16,    100,   1000,  4096,  16383, 16384,
                                          16385, 32768, 50000, 65535, 65536, 65537, 70000, 100000};

// What a stream may hold: a whole record received, and the records of one send (four, each of
// 2^14 bytes at most) that the socket has not taken yet.
constexpr std::size_t maxReceiving = headerLength + maxCiphertext;
constexpr std::size_t maxUnsent = 4 * (headerLength + maxPlaintext + tagLength);

}  // namespace

// The sanitizer's allocator calls these on every allocation and release; the fuzz build always
// has one, and without one the stream's memory goes unchecked.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));

namespace {

// While a call of the stream's runs, the bytes allocated less those released.
bool counting = false;
std::ptrdiff_t counted = 0;

void countAllocation(const volatile void*, std::size_t size) {
  if (counting) counted += static_cast<std::ptrdiff_t>(size);
}

void countRelease(const volatile void* pointer) {
  if (counting && pointer != nullptr) {
    counted -= static_cast<std::ptrdiff_t>(__sanitizer_get_allocated_size(pointer));
  }
}

void countAllocations() {
  if (__sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size) {
    __sanitizer_install_malloc_and_free_hooks(countAllocation, countRelease);
  }
}

std::error_code sslReason(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

Direction fixedDirection(std::uint8_t keyByte, std::uint8_t ivByte, std::uint64_t sequence) {
  Direction direction;
  for (std::size_t i = 0; i < direction.key.size(); ++i) {
    direction.key[i] = static_cast<std::uint8_t>(keyByte + i);
  }
  for (std::size_t i = 0; i < direction.iv.size(); ++i) {
    direction.iv[i] = static_cast<std::uint8_t>(ivByte ^ (i * 17));
  }
  direction.sequence = sequence;
  return direction;
}

// The bytes of records made and of writes: a stretch of a pattern whose period is no multiple of
// a record's length, so that bytes out of place show. Made once, copied from.
constexpr std::size_t patternPeriod = 65521;
constexpr std::size_t patternReach = 131072;
const std::uint8_t* pattern() {
  static const Bytes made = [] {
    Bytes bytes(patternPeriod + patternReach);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      bytes[i] = i < patternPeriod ? static_cast<std::uint8_t>(state >> 24) : bytes[i - patternPeriod];
    }
    return bytes;
  }();
  return made.data();
}

// The pattern from position `at` on, for up to patternReach bytes.
const std::uint8_t* patternAt(std::size_t at) { return pattern() + at % patternPeriod; }

// ---- records made and opened here, as RFC 5246 and RFC 7905 say ----

EVP_CIPHER_CTX* cipherContext() {
  static EVP_CIPHER_CTX* const context = EVP_CIPHER_CTX_new();
  return context;
}

void nonceAndAdditional(const Direction& direction, std::uint8_t type, std::size_t plaintextLength,
                        std::uint8_t nonce[12], std::uint8_t additional[13]) {
  std::memcpy(nonce, direction.iv.data(), 12);
  for (int i = 0; i < 8; ++i) {
    const auto byte = static_cast<std::uint8_t>(direction.sequence >> (56 - 8 * i));
    nonce[4 + i] ^= byte;
    additional[i] = byte;
  }
  additional[8] = type;
  additional[9] = 0x03;
  additional[10] = 0x03;
  additional[11] = static_cast<std::uint8_t>(plaintextLength >> 8);
  additional[12] = static_cast<std::uint8_t>(plaintextLength);
}

// Appends one record of `type` sealed under `direction` (plaintext of at most 65535 - 16 bytes).
void seal(Bytes& out, const Direction& direction, std::uint8_t type, const std::uint8_t* plaintext,
          std::size_t length) {
  std::uint8_t nonce[12];
  std::uint8_t additional[13];
  nonceAndAdditional(direction, type, length, nonce, additional);
  const std::size_t recordLength = length + tagLength;
  const std::size_t at = out.size();
  out.resize(at + headerLength + recordLength);
  std::uint8_t* record = out.data() + at;
  record[0] = type;
  record[1] = 0x03;
  record[2] = 0x03;
  record[3] = static_cast<std::uint8_t>(recordLength >> 8);
  record[4] = static_cast<std::uint8_t>(recordLength);
  EVP_CIPHER_CTX* context = cipherContext();
  int produced = 0;
  bool ok = EVP_EncryptInit_ex2(context, EVP_chacha20_poly1305(), direction.key.data(), nonce, nullptr) == 1 &&
            EVP_EncryptUpdate(context, nullptr, &produced, additional, sizeof additional) == 1;
  if (ok && length > 0) {
    ok = EVP_EncryptUpdate(context, record + headerLength, &produced, plaintext, static_cast<int>(length)) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(context, record + headerLength + length, &produced) == 1 &&
       EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength),
                           record + headerLength + length) == 1;
  check(ok, "the harness could not seal a record");
}

// The plaintext of the record of `type` whose ciphertext and tag are `body` (at least the tag),
// or none when its tag does not check.
std::optional<Bytes> open(const Direction& direction, std::uint8_t type, const std::uint8_t* body,
                          std::size_t length) {
  const std::size_t plaintextLength = length - tagLength;
  std::uint8_t nonce[12];
  std::uint8_t additional[13];
  nonceAndAdditional(direction, type, plaintextLength, nonce, additional);
  Bytes plaintext(plaintextLength);
  EVP_CIPHER_CTX* context = cipherContext();
  int produced = 0;
  bool ok = EVP_DecryptInit_ex2(context, EVP_chacha20_poly1305(), direction.key.data(), nonce, nullptr) == 1 &&
            EVP_DecryptUpdate(context, nullptr, &produced, additional, sizeof additional) == 1;
  if (ok && plaintextLength > 0) {
    ok = EVP_DecryptUpdate(context, plaintext.data(), &produced, body, static_cast<int>(plaintextLength)) == 1;
  }
  std::uint8_t tag[tagLength];
  std::memcpy(tag, body + plaintextLength, tagLength);
  std::uint8_t rest[tagLength];
  ok = ok && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength), tag) == 1 &&
       EVP_DecryptFinal_ex(context, rest, &produced) == 1;
  if (!ok) return std::nullopt;
  return plaintext;
}

// ---- what the stream should make of the bytes it is sent ----

// The bytes sent to the stream so far, read a whole record at a time as they arrive.
class Reading {
 public:
  enum class End { none, closeNotify, failure };

  explicit Reading(const Direction& direction) : direction_(direction) {}

  void arrived(const std::uint8_t* bytes, std::size_t count) {
    if (end_ != End::none) return;
    unread_.insert(unread_.end(), bytes, bytes + count);
    std::size_t at = 0;
    while (end_ == End::none && readRecord(at)) {
    }
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The socket ended: a record cut short, or none where one should have closed the stream.
  void socketEnded() {
    if (end_ == End::none) fail(asio::ssl::error::stream_truncated, SSL_AD_DECODE_ERROR);
  }

  // The application data of the records whole so far, before any end.
  const Bytes& plaintext() const { return plaintext_; }
  // Bytes of a record not whole yet have arrived.
  bool partial() const { return end_ == End::none && !unread_.empty(); }
  End end() const { return end_; }
  const std::error_code& error() const { return error_; }
  // The alert a stream that fails so sends, noAlert for none.
  int alert() const { return alert_; }

 private:
  void fail(std::error_code error, int alert) {
    end_ = End::failure;
    error_ = error;
    alert_ = alert;
  }

  // Reads the record at `at` if it is there whole (or its header decides already), moving `at`
  // past it; false when more is needed.
  bool readRecord(std::size_t& at) {
    if (unread_.size() - at < headerLength) return false;
    const std::uint8_t* header = unread_.data() + at;
    const std::size_t length = static_cast<std::size_t>(header[3]) << 8 | header[4];
    if (header[1] != 0x03 || header[2] != 0x03) {
      fail(sslReason(SSL_R_WRONG_VERSION_NUMBER), SSL_AD_PROTOCOL_VERSION);
      return false;
    }
    if (length > maxCiphertext) {
      fail(sslReason(SSL_R_PACKET_LENGTH_TOO_LONG), SSL_AD_RECORD_OVERFLOW);
      return false;
    }
    if (unread_.size() - at - headerLength < length) return false;
    at += headerLength + length;
    if (length < tagLength) {
      // What OpenSSL's provider says of a record too short to hold a tag.
      fail({static_cast<int>(ERR_PACK(ERR_LIB_PROV, 0, PROV_R_INVALID_DATA)), asio::error::get_ssl_category()},
           SSL_AD_INTERNAL_ERROR);
      return false;
    }
    if (direction_.sequence >= TlsRecords::sequenceLimit) {
      fail(sslReason(SSL_R_INVALID_SEQUENCE_NUMBER), noAlert);
      return false;
    }
    const std::uint8_t type = header[0];
    const auto plaintext = open(direction_, type, header + headerLength, length);
    if (!plaintext) {
      fail(sslReason(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC), SSL_AD_BAD_RECORD_MAC);
      return false;
    }
    ++direction_.sequence;
    if (plaintext->size() > maxPlaintext) {
      fail(sslReason(SSL_R_DATA_LENGTH_TOO_LONG), SSL_AD_RECORD_OVERFLOW);
      return false;
    }
    if (!plaintext->empty()) {
      emptyInARow_ = 0;
    } else if (++emptyInARow_ > emptyRecordsAllowed) {
      fail(sslReason(SSL_R_RECORD_TOO_SMALL), SSL_AD_UNEXPECTED_MESSAGE);
      return false;
    }
    switch (type) {
      case SSL3_RT_APPLICATION_DATA:
        plaintext_.insert(plaintext_.end(), plaintext->begin(), plaintext->end());
        return true;
      case SSL3_RT_ALERT:
        if (plaintext->size() != 2) {
          fail(sslReason(SSL_R_INVALID_ALERT), SSL_AD_UNEXPECTED_MESSAGE);
        } else if ((*plaintext)[0] == SSL3_AL_WARNING && (*plaintext)[1] == SSL3_AD_CLOSE_NOTIFY) {
          end_ = End::closeNotify;
          error_ = asio::error::eof;
        } else if ((*plaintext)[0] != SSL3_AL_WARNING && (*plaintext)[0] != SSL3_AL_FATAL) {
          fail(sslReason(SSL_R_UNKNOWN_ALERT_TYPE), SSL_AD_ILLEGAL_PARAMETER);
        } else {
          // The peer's own alert: reported, not answered.
          fail(sslReason(SSL_AD_REASON_OFFSET + (*plaintext)[1]), noAlert);
        }
        return false;
      case SSL3_RT_HANDSHAKE:
        fail(sslReason(SSL_R_NO_RENEGOTIATION), SSL_AD_UNEXPECTED_MESSAGE);
        return false;
      case SSL3_RT_CHANGE_CIPHER_SPEC:
        fail(sslReason(SSL_R_CCS_RECEIVED_EARLY), SSL_AD_UNEXPECTED_MESSAGE);
        return false;
      default:
        fail(sslReason(SSL_R_UNEXPECTED_RECORD), SSL_AD_UNEXPECTED_MESSAGE);
        return false;
    }
  }

  Direction direction_;
  Bytes unread_;
  int emptyInARow_ = 0;
  Bytes plaintext_;
  End end_ = End::none;
  std::error_code error_;
  int alert_ = noAlert;
};

// ---- the script ----

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  // The next byte, 0 past the end.
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::size_t twoBytes() {
    const std::size_t high = byte();
    return high << 8 | byte();
  }
  // Up to `count` of the next bytes.
  Bytes bytes(std::size_t count) {
    count = std::min(count, size_ - at_);
    Bytes taken(data_ + at_, data_ + at_ + count);
    at_ += count;
    return taken;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Harness {
 public:
  explicit Harness(std::uint8_t setup) {
    int ends[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0, "no socket pair");
    ours_ = ends[0];
    theirs_ = ends[1];
    for (int fd : {ours_, theirs_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (setup & 0x04) {
      // The least the system allows: the stream's writes of a record or more go out in parts.
      const int room = 1;
      ::setsockopt(ours_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    const std::uint64_t shortOfLimit = 1 + ((setup >> 4) & 0x03);
    std::uint64_t readingStart = 1;
    switch (setup & 0x03) {
      case 1: readingStart = 0; break;
      case 2: readingStart = 0xffffffffu; break;
      case 3: readingStart = TlsRecords::sequenceLimit - shortOfLimit; break;
      default: break;
    }
    writingNearLimit_ = (setup & 0x08) != 0;
    const std::uint64_t writingStart = writingNearLimit_ ? TlsRecords::sequenceLimit - shortOfLimit : 1;
    const Direction reading = fixedDirection(0x40, 0x5a, readingStart);
    writing_ = fixedDirection(0x90, 0xc3, writingStart);
    sender_ = reading;
    reading_.emplace(reading);
    records_.emplace(ours_, writing_, reading);
  }
  ~Harness() {
    records_.reset();
    ::close(ours_);
    ::close(theirs_);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void run(Script& script) {
    while (!script.done()) step(script);
    // The end: all that was made goes out, the stream reads what it can, then the socket ends.
    push(SIZE_MAX);
    readUntilWaitOrEnd(16384);
    endSocket();
    readUntilWaitOrEnd(16384);
    check(ended(), "the stream did not end after its socket did");
    // Every later call fails alike.
    readOnce(1);
    readOnce(sizeof buffer_);
    writeOnce(1);
    takeWritten();
    checkWritten();
  }

 private:
  void step(Script& script) {
    const std::uint8_t operation = script.byte();
    const unsigned n = operation >> 4;
    switch (operation & 0x0f) {
      case 0:
      case 12: {
        std::size_t length = n < 14 ? recordLengths[n] : n == 14 ? script.twoBytes() : script.byte();
        length = std::min<std::size_t>(length, 65535 - tagLength);
        const std::uint8_t* plaintext = patternAt(made_ * 7);
        makeRecord(SSL3_RT_APPLICATION_DATA, Bytes(plaintext, plaintext + length));
        break;
      }
      case 1:
        makeRecord(SSL3_RT_ALERT, n == 0 ? Bytes{SSL3_AL_WARNING, SSL3_AD_CLOSE_NOTIFY} : script.bytes(2));
        break;
      case 2: {
        const std::uint8_t type = script.byte();
        const std::size_t count = script.byte();
        makeRecord(type, script.bytes(count));
        break;
      }
      case 3:
      case 15: {
        const std::size_t offset = script.twoBytes();
        if (lastMade_ < pending_.size()) {
          pending_[lastMade_ + offset % (pending_.size() - lastMade_)] ^= static_cast<std::uint8_t>(1u << (n % 8));
        }
        break;
      }
      case 4: {
        const Bytes raw = script.bytes(n == 15 ? script.byte() : n);
        if (made_ + raw.size() > madeLimit) break;
        lastMade_ = pending_.size();
        pending_.insert(pending_.end(), raw.begin(), raw.end());
        made_ += raw.size();
        break;
      }
      case 5:
        if (n == 15) {
          --sender_.sequence;
        } else {
          sender_.sequence += n + 1;
        }
        break;
      case 6:
      case 13:
        push(pushLengths[n]);
        break;
      case 7:
      case 14:
        readOnce(readLengths[n]);
        break;
      case 8:
        readUntilWaitOrEnd(readLengths[n]);
        break;
      case 9:
        writeOnce(writeLengths[n]);
        break;
      case 10:
        takeWritten();
        break;
      case 11:
        push(SIZE_MAX);
        endSocket();
        break;
    }
  }

  void makeRecord(std::uint8_t type, const Bytes& plaintext) {
    const std::size_t sealed = headerLength + plaintext.size() + tagLength;
    if (made_ + sealed > madeLimit) return;
    lastMade_ = pending_.size();
    seal(pending_, sender_, type, plaintext.data(), plaintext.size());
    ++sender_.sequence;
    made_ += sealed;
  }

  // Sends up to `count` of the bytes made; where the socket is full, the stream reads to make
  // room, unless it has ended (then the rest is never sent).
  void push(std::size_t count) {
    count = std::min(count, pending_.size());
    std::size_t sent = 0;
    int reads = 0;
    while (sent < count && !socketEnded_) {
      const ssize_t result = ::send(theirs_, pending_.data() + sent, count - sent, MSG_NOSIGNAL);
      if (result > 0) {
        reading_->arrived(pending_.data() + sent, static_cast<std::size_t>(result));
        sent += static_cast<std::size_t>(result);
        continue;
      }
      check(result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK), "the harness could not send");
      if (ended()) break;  // the stream reads no more: the rest is never sent
      check(++reads < readsToMakeRoom, "the stream never took the bytes waiting on its socket");
      readOnce(16384);
    }
    if (sent < count) sent = pending_.size();
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
    lastMade_ = lastMade_ > sent ? lastMade_ - sent : 0;
  }

  void endSocket() {
    if (socketEnded_) return;
    check(::shutdown(theirs_, SHUT_WR) == 0, "the harness could not end its socket");
    socketEnded_ = true;
    reading_->socketEnded();
  }

  // The stream reads no more.
  bool ended() const { return readEnd_.has_value() || failure_.has_value(); }

  void readOnce(std::size_t length) {
    // The stream's alert, if it fails now, must find room on its socket.
    if (writtenSinceTaken_) takeWritten();
    const Bytes& expected = reading_->plaintext();
    const auto outcome =
        measured(true, [&] { return records_->read(buffer_, length, TlsChannel::Reading::fresh); });
    if (outcome.count > 0) {
      check(outcome.count <= length, "a read delivered more than it had room for");
      check(outcome.wait == Wait::none && !outcome.error, "a read that delivered also waited or failed");
      check(!failure_, "a read delivered after the stream failed");
      check(!readEnd_, "a read delivered after the end of the stream");
      check(delivered_ + outcome.count <= expected.size(),
            "a read delivered bytes of a record not yet whole, one that failed, or one after the end");
      check(std::equal(buffer_, buffer_ + outcome.count,
                       expected.begin() + static_cast<std::ptrdiff_t>(delivered_)),
            "a read delivered other bytes than the records held");
      delivered_ += outcome.count;
      return;
    }
    if (outcome.wait == Wait::read) {
      check(!outcome.error, "a read waited with an error");
      check(!ended(), "a read waited after the stream had ended");
      // Waiting is right only where the socket holds nothing more: a reactor that waits for the
      // socket to become readable again would wait for ever otherwise.
      std::uint8_t byte;
      const ssize_t peeked = ::recv(ours_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      check(peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK),
            "a read waited for more while its socket had bytes or had ended");
      // So the stream has had every byte sent, as the reading here has.
      check(delivered_ == expected.size(), "a read waited with a whole record's bytes not delivered");
      check(reading_->end() == Reading::End::none, "a read waited where the bytes it had end the stream");
      check(held_ == 0 || reading_->partial() || writeWaiting_,
            "a stream waiting with nothing received holds memory");
      return;
    }
    check(outcome.wait == Wait::none, "a read waited for the socket to become writable");
    check(static_cast<bool>(outcome.error), "a read moved nothing and neither waited nor failed");
    if (failure_) {
      check(outcome.error == *failure_, "a read after the stream failed failed otherwise");
      return;
    }
    if (readEnd_) {
      check(outcome.error == *readEnd_, "a read after the end of the stream read otherwise");
      return;
    }
    check(reading_->end() != Reading::End::none, "the stream ended before the bytes that end it arrived");
    check(outcome.error == reading_->error(), "the stream ended otherwise than its bytes say");
    readEnd_ = outcome.error;
    if (reading_->end() == Reading::End::failure) {
      failedReading(outcome.error);
    } else {
      check(delivered_ == expected.size(), "the stream ended before delivering all its records held");
    }
  }

  // The stream's reading failed, as the bytes say it should, when a read or a write first shows
  // it: a read that delivers the records before a bad one fails the stream as it returns.
  void failedReading(std::error_code error) {
    check(delivered_ == reading_->plaintext().size(), "the stream failed before delivering all its records held");
    failure_ = error;
    // No alert goes after a record of the stream's own partly unsent (no write goes through
    // after a failure, so the last write's outcome tells).
    alertDue_ = writeWaiting_ ? noAlert : reading_->alert();
  }

  // A call of the stream's, counting what it leaves allocated as the stream's.
  template <typename Call>
  TlsChannel::Outcome measured(bool reading, const Call& call) {
    counted = 0;
    counting = true;
    const TlsChannel::Outcome outcome = call();
    counting = false;
    held_ += counted;
    check(held_ <= static_cast<std::ptrdiff_t>(maxReceiving + maxUnsent),
          "the stream holds more than a record received and a send's records");
    const bool readingEnded = reading && outcome.count == 0 && outcome.wait == Wait::none;
    check(!readingEnded || held_ <= static_cast<std::ptrdiff_t>(maxUnsent),
          "a stream whose reading has ended still holds what it received");
    return outcome;
  }

  void readUntilWaitOrEnd(std::size_t length) {
    for (int calls = 0;; ++calls) {
      check(calls < 10000000, "the stream never stopped delivering");
      const std::size_t before = delivered_;
      const bool endedBefore = ended();
      readOnce(length);
      if (delivered_ == before || endedBefore) return;
    }
  }

  void writeOnce(std::size_t length) {
    if (!writeWaiting_) {
      if (writtenAsked_ + length > writtenLimit) return;
      writtenAsked_ += length;
      waitingLength_ = length;
    }
    // After waiting, the same bytes again, from another place in memory.
    const Bytes bytes(patternAt(written_), patternAt(written_) + waitingLength_);
    const auto outcome = measured(false, [&] { return records_->write(bytes.data(), bytes.size()); });
    writtenSinceTaken_ = true;
    if (outcome.count > 0) {
      check(outcome.count <= bytes.size(), "a write took more than it was given");
      check(outcome.wait == Wait::none && !outcome.error, "a write that moved bytes also waited or failed");
      check(!failure_, "a write went through after the stream failed");
      written_ += outcome.count;
      writeWaiting_ = false;
      return;
    }
    if (outcome.wait == Wait::write) {
      check(!outcome.error, "a write waited with an error");
      check(!failure_, "a write waited after the stream failed");
      writeWaiting_ = true;
      return;
    }
    check(outcome.wait == Wait::none && outcome.error, "a write moved nothing and neither waited nor failed");
    if (failure_) {
      check(outcome.error == *failure_, "a write after the stream failed failed otherwise");
      return;
    }
    // A stream that runs out of sequence numbers to write under fails on a write. (Where its
    // reading runs out too, the error does not say which did; either way no alert is due.)
    const bool outOfSequence = writingNearLimit_ && outcome.error == sslReason(SSL_R_INVALID_SEQUENCE_NUMBER);
    if (!outOfSequence) {
      // Otherwise only a read can have failed it, one that delivered what came before.
      check(reading_->end() == Reading::End::failure && outcome.error == reading_->error(),
            "a write failed on a sound stream");
      failedReading(outcome.error);
      return;
    }
    failure_ = outcome.error;
  }

  void takeWritten() {
    writtenSinceTaken_ = false;
    std::uint8_t chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(theirs_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) return;
      writtenWire_.insert(writtenWire_.end(), chunk, chunk + got);
    }
  }

  // What the stream wrote, opened with its writing keys.
  void checkWritten() {
    Direction direction = writing_;
    std::size_t at = 0;
    Bytes plaintext;
    std::optional<std::uint8_t> alert;
    while (writtenWire_.size() - at >= headerLength) {
      const std::uint8_t* header = writtenWire_.data() + at;
      const std::size_t length = static_cast<std::size_t>(header[3]) << 8 | header[4];
      check(header[1] == 0x03 && header[2] == 0x03 && length >= tagLength && length <= maxCiphertext,
            "the stream wrote a record header that is not its own");
      if (writtenWire_.size() - at - headerLength < length) break;
      check(!alert, "the stream wrote after its alert");
      check(direction.sequence < TlsRecords::sequenceLimit, "the stream wrote at the sequence limit");
      const auto opened = open(direction, header[0], header + headerLength, length);
      check(opened.has_value(), "a record the stream wrote does not open");
      if (header[0] == SSL3_RT_APPLICATION_DATA) {
        check(!opened->empty() && opened->size() <= maxPlaintext, "the stream wrote an empty or oversized record");
        plaintext.insert(plaintext.end(), opened->begin(), opened->end());
        ++direction.sequence;
      } else {
        check(header[0] == SSL3_RT_ALERT && opened->size() == 2 && (*opened)[0] == SSL3_AL_FATAL,
              "the stream wrote a record that is neither data nor a fatal alert");
        alert = (*opened)[1];
      }
      at += headerLength + length;
    }
    check(at == writtenWire_.size() || (writeWaiting_ && !alert),
          "the stream left a record cut short on the wire");
    check(plaintext.size() >= written_, "bytes a write took never went out");
    check(plaintext.size() <= written_ + (writeWaiting_ ? waitingLength_ : 0),
          "the stream sent more than it was given");
    for (std::size_t at = 0; at < plaintext.size(); at += 65536) {
      const std::size_t block = std::min<std::size_t>(65536, plaintext.size() - at);
      check(std::memcmp(plaintext.data() + at, patternAt(at), block) == 0,
            "the stream wrote other bytes than it was given");
    }
    // No alert goes after a record partly unsent, nor at the sequence limit.
    const bool due = alertDue_ != noAlert && direction.sequence < TlsRecords::sequenceLimit;
    check(alert.has_value() == due,
          due ? "the stream failed without its alert" : "the stream sent an alert it should not");
    check(!alert || *alert == alertDue_, "the stream sent another alert than its failure calls for");
  }

  int ours_ = -1;
  int theirs_ = -1;
  Direction writing_;
  bool writingNearLimit_ = false;
  // Where the harness seals the records it makes.
  Direction sender_;
  std::optional<Reading> reading_;
  std::optional<TlsRecords> records_;
  std::uint8_t buffer_[65536];

  Bytes pending_;             // made, not sent yet
  std::size_t lastMade_ = 0;  // where in pending_ the last record made begins
  std::size_t made_ = 0;
  bool socketEnded_ = false;
  std::size_t delivered_ = 0;
  // The first end a read met (the end of the stream or its failure), and the stream's first
  // failure (of a read or a write).
  std::optional<std::error_code> readEnd_;
  std::optional<std::error_code> failure_;
  int alertDue_ = noAlert;

  std::size_t written_ = 0;       // bytes writes took
  std::size_t writtenAsked_ = 0;  // bytes writes were given, for the limit
  bool writeWaiting_ = false;
  std::size_t waitingLength_ = 0;
  Bytes writtenWire_;
  bool writtenSinceTaken_ = false;

  // What the stream's calls have left allocated.
  std::ptrdiff_t held_ = 0;
};

// Seals and opens a record through a stream once, so that what a process allocates for that
// once (the cipher, the calling thread's contexts) is not counted as a stream's.
bool warmUp() {
  int ends[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) == 0, "no socket pair");
  {
    const Direction one = fixedDirection(1, 2, 0);
    const Direction other = fixedDirection(3, 4, 0);
    TlsRecords writer(ends[0], one, other);
    TlsRecords reader(ends[1], other, one);
    std::uint8_t byte = 7;
    check(writer.write(&byte, 1).count == 1 &&
              reader.read(&byte, 1, TlsChannel::Reading::fresh).count == 1,
          "the warm-up failed");
  }
  ::close(ends[0]);
  ::close(ends[1]);
  countAllocations();
  return true;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool warm = warmUp();
  (void)warm;
  Script script(data, size);
  Harness harness(script.byte());
  harness.run(script);
  return 0;
}
