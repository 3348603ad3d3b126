#include "link/transport/TlsRecords.hpp"

#include "link/transport/TlsContext.hpp"

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace ambrix {
namespace {

constexpr std::size_t headerLength = 5;
constexpr std::size_t tagLength = 16;
// A record whole, the most one may claim.
constexpr std::size_t readCapacity = headerLength + TlsRecords::maxCiphertext;
// Where records are received while the stream holds none: a window on the stack, which the
// small records of requests, replies and pings fit.
constexpr std::size_t stackWindow = 4096;
// Records sealed together and handed to the socket in one call.
constexpr std::size_t recordsPerSend = 4;
// Empty records accepted in a row, as many as OpenSSL accepts: more are a peer keeping us busy.
constexpr int emptyRecordsAllowed = 32;
// No alert goes out.
constexpr int noAlert = -1;

constexpr std::uint8_t changeCipherSpecRecord = SSL3_RT_CHANGE_CIPHER_SPEC;
constexpr std::uint8_t alertRecord = SSL3_RT_ALERT;
constexpr std::uint8_t handshakeRecord = SSL3_RT_HANDSHAKE;
constexpr std::uint8_t applicationDataRecord = SSL3_RT_APPLICATION_DATA;
constexpr std::uint8_t warningLevel = SSL3_AL_WARNING;
constexpr std::uint8_t fatalLevel = SSL3_AL_FATAL;

// An error as OpenSSL's TLS layer reports it (what ERR_get_error gives), so that callers see
// the same codes whichever carries the records.
std::error_code sslError(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

std::error_code systemError(int number) { return {number, asio::error::get_system_category()}; }

// The cipher and the key derivation, fetched once for the process and freed at its end.
struct Algorithms {
  Algorithms()
      : cipher(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)),
        prf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr)) {}
  ~Algorithms() {
    EVP_CIPHER_free(cipher);
    EVP_KDF_free(prf);
  }
  Algorithms(const Algorithms&) = delete;
  Algorithms& operator=(const Algorithms&) = delete;
  EVP_CIPHER* cipher;
  EVP_KDF* prf;
};

const Algorithms& algorithms() {
  static const Algorithms made;
  return made;
}

// What one thread seals and opens records with, shared by the streams it serves: cipher
// contexts, keyed afresh for each use and blanked after it.
class ThreadWork {
 public:
  ThreadWork() = default;
  ThreadWork(const ThreadWork&) = delete;
  ThreadWork& operator=(const ThreadWork&) = delete;
  ~ThreadWork() {
    EVP_CIPHER_CTX_free(sealing_);
    EVP_CIPHER_CTX_free(opening_);
  }

  // None when OpenSSL cannot make it.
  EVP_CIPHER_CTX* context(bool sealing) {
    EVP_CIPHER_CTX*& context = sealing ? sealing_ : opening_;
    if (context == nullptr && algorithms().cipher != nullptr) {
      context = EVP_CIPHER_CTX_new();
      if (context != nullptr &&
          EVP_CipherInit_ex2(context, algorithms().cipher, nullptr, nullptr, sealing ? 1 : 0, nullptr) != 1) {
        EVP_CIPHER_CTX_free(context);
        context = nullptr;
      }
    }
    return context;
  }

 private:
  EVP_CIPHER_CTX* sealing_ = nullptr;
  EVP_CIPHER_CTX* opening_ = nullptr;
};

ThreadWork& threadWork() {
  thread_local ThreadWork work;
  return work;
}

// Keys a context with zeros, so that no stream's key stays in it after its use.
class Blanking {
 public:
  Blanking(EVP_CIPHER_CTX* context, bool sealing) : context_(context), sealing_(sealing) {}
  Blanking(const Blanking&) = delete;
  Blanking& operator=(const Blanking&) = delete;
  ~Blanking() {
    static const std::uint8_t zeros[32] = {};
    if (context_ != nullptr) EVP_CipherInit_ex2(context_, nullptr, zeros, zeros, sealing_ ? 1 : 0, nullptr);
  }

 private:
  EVP_CIPHER_CTX* context_;
  bool sealing_;
};

void putUint16(std::uint8_t* to, std::size_t value) {
  to[0] = static_cast<std::uint8_t>(value >> 8);
  to[1] = static_cast<std::uint8_t>(value);
}

// RFC 7905: the IV with the 64-bit sequence number, big-endian, XORed into its last 8 bytes.
std::array<std::uint8_t, 12> nonceOf(const TlsRecords::Direction& direction) {
  std::array<std::uint8_t, 12> nonce = direction.iv;
  for (int i = 0; i < 8; ++i) {
    nonce[4 + static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(direction.sequence >> (56 - 8 * i));
  }
  return nonce;
}

// RFC 5246: sequence number, type, version and the plaintext's length.
std::array<std::uint8_t, 13> additionalDataOf(std::uint64_t sequence, std::uint8_t type,
                                              std::size_t plaintextLength) {
  std::array<std::uint8_t, 13> data{};
  for (int i = 0; i < 8; ++i) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  data[8] = type;
  data[9] = 0x03;
  data[10] = 0x03;
  putUint16(&data[11], plaintextLength);
  return data;
}

// Seals `length` (<= 2^14) bytes at `plaintext` as one record of `type` at `out`: its header,
// ciphertext and tag, headerLength + length + tagLength bytes.
bool seal(EVP_CIPHER_CTX* context, const TlsRecords::Direction& direction, std::uint8_t type,
          const std::uint8_t* plaintext, std::size_t length, std::uint8_t* out) {
  const auto nonce = nonceOf(direction);
  const auto additional = additionalDataOf(direction.sequence, type, length);
  out[0] = type;
  out[1] = 0x03;
  out[2] = 0x03;
  putUint16(out + 3, length + tagLength);
  std::uint8_t* body = out + headerLength;
  int produced = 0;
  if (EVP_CipherInit_ex2(context, nullptr, direction.key.data(), nonce.data(), 1, nullptr) != 1 ||
      EVP_EncryptUpdate(context, nullptr, &produced, additional.data(), static_cast<int>(additional.size())) != 1) {
    return false;
  }
  if (length > 0 && (EVP_EncryptUpdate(context, body, &produced, plaintext, static_cast<int>(length)) != 1 ||
                     static_cast<std::size_t>(produced) != length)) {
    return false;
  }
  std::uint8_t rest[tagLength];
  return EVP_EncryptFinal_ex(context, rest, &produced) == 1 && produced == 0 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagLength), body + length) == 1;
}

// Opens the record at `record` (a header claiming `length` >= tagLength bytes, and those bytes)
// in place: true, its tag checked, with the plaintext where the ciphertext began.
bool open(EVP_CIPHER_CTX* context, const TlsRecords::Direction& direction, std::uint8_t* record,
          std::size_t length) {
  const std::size_t plaintextLength = length - tagLength;
  const auto nonce = nonceOf(direction);
  const auto additional = additionalDataOf(direction.sequence, record[0], plaintextLength);
  std::uint8_t* body = record + headerLength;
  int produced = 0;
  if (EVP_CipherInit_ex2(context, nullptr, direction.key.data(), nonce.data(), 0, nullptr) != 1 ||
      EVP_DecryptUpdate(context, nullptr, &produced, additional.data(), static_cast<int>(additional.size())) != 1) {
    return false;
  }
  if (plaintextLength > 0 &&
      (EVP_DecryptUpdate(context, body, &produced, body, static_cast<int>(plaintextLength)) != 1 ||
       static_cast<std::size_t>(produced) != plaintextLength)) {
    return false;
  }
  std::uint8_t rest[tagLength];
  return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagLength),
                             body + plaintextLength) == 1 &&
         EVP_DecryptFinal_ex(context, rest, &produced) == 1;
}

ssize_t sendSome(int descriptor, const std::uint8_t* bytes, std::size_t length) {
  ssize_t sent;
  do {
    sent = ::send(descriptor, bytes, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

bool wouldBlock(int number) { return number == EAGAIN || number == EWOULDBLOCK; }

// TLS 1.2's key block for an AEAD suite (RFC 5246 6.3): both directions' keys, then both IVs.
bool deriveKeys(SSL* ssl, TlsRecords::Direction& client, TlsRecords::Direction& server) {
  const SSL_SESSION* session = SSL_get_session(ssl);
  if (session == nullptr || algorithms().prf == nullptr) return false;
  static constexpr char label[] = "key expansion";
  constexpr std::size_t labelLength = sizeof label - 1;
  std::array<std::uint8_t, 48> master{};
  std::array<std::uint8_t, labelLength + 64> seed{};
  std::array<std::uint8_t, 2 * 32 + 2 * 12> block{};
  std::memcpy(seed.data(), label, labelLength);
  bool ok = SSL_SESSION_get_master_key(session, master.data(), master.size()) == master.size() &&
            SSL_get_server_random(ssl, seed.data() + labelLength, 32) == 32 &&
            SSL_get_client_random(ssl, seed.data() + labelLength + 32, 32) == 32;
  if (ok) {
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(algorithms().prf);
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master.data(), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end()};
    ok = context != nullptr && EVP_KDF_derive(context, block.data(), block.size(), parameters) == 1;
    EVP_KDF_CTX_free(context);
  }
  if (ok) {
    const std::uint8_t* at = block.data();
    std::memcpy(client.key.data(), at, 32);
    std::memcpy(server.key.data(), at + 32, 32);
    std::memcpy(client.iv.data(), at + 64, 12);
    std::memcpy(server.iv.data(), at + 76, 12);
  }
  OPENSSL_cleanse(master.data(), master.size());
  OPENSSL_cleanse(block.data(), block.size());
  return ok;
}

}  // namespace

std::unique_ptr<TlsRecords> TlsRecords::takeOver(SSL* ssl, int descriptor) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const EVP_MD* prf = cipher != nullptr ? SSL_CIPHER_get_handshake_digest(cipher) : nullptr;
  if (!SSL_is_init_finished(ssl) || SSL_version(ssl) != TLS1_2_VERSION || cipher == nullptr ||
      SSL_CIPHER_get_id(cipher) != TLS1_CK_ECDHE_PSK_WITH_CHACHA20_POLY1305 || prf == nullptr ||
      EVP_MD_get_type(prf) != NID_sha256 || SSL_session_reused(ssl) != 0 ||
      SSL_get_current_compression(ssl) != nullptr || SSL_get_shutdown(ssl) != 0 ||
      SSL_get_session(ssl) == nullptr ||
      SSL_SESSION_get_max_fragment_length(SSL_get_session(ssl)) != TLSEXT_max_fragment_length_DISABLED) {
    return nullptr;
  }
  // Whatever OpenSSL read ahead or could not send yet would be lost: such a session stays its.
  if (SSL_has_pending(ssl) != 0 || SSL_pending(ssl) != 0 || SSL_want(ssl) != SSL_NOTHING) return nullptr;
  // Where each direction stands: the records since its change_cipher_spec, counted as OpenSSL
  // handled them. After a handshake like the link's that is the Finished alone each way; none
  // would mean the counting missed records, and the session stays OpenSSL's.
  const auto records = TlsContext::recordsSinceCipherChange(ssl);
  if (!records || records->written == 0 || records->read == 0 || records->written >= sequenceLimit ||
      records->read >= sequenceLimit) {
    return nullptr;
  }

  Direction client, server;
  std::unique_ptr<TlsRecords> taken;
  if (algorithms().cipher != nullptr && deriveKeys(ssl, client, server)) {
    Direction& writing = SSL_is_server(ssl) ? server : client;
    Direction& reading = SSL_is_server(ssl) ? client : server;
    writing.sequence = records->written;
    reading.sequence = records->read;
    taken.reset(new (std::nothrow) TlsRecords(descriptor, writing, reading));
  }
  OPENSSL_cleanse(&client, sizeof client);
  OPENSSL_cleanse(&server, sizeof server);
  return taken;
}

TlsRecords::TlsRecords(int descriptor, const Direction& writing, const Direction& reading)
    : descriptor_(descriptor), writing_(writing), reading_(reading) {}

TlsRecords::~TlsRecords() {
  OPENSSL_cleanse(&writing_, sizeof writing_);
  OPENSSL_cleanse(&reading_, sizeof reading_);
}

TlsChannel::Outcome TlsRecords::failWith(std::error_code error, int alertDescription) {
  if (!failure_) {
    failure_ = error;
    if (alertDescription != noAlert) sendAlert(alertDescription);
  }
  return {0, Wait::none, failure_};
}

// Best effort, as the stream is failing: the socket takes the alert at once or not at all, and
// none goes after a record still partly unsent.
void TlsRecords::sendAlert(int description) {
  if (unsentBegin_ < unsentEnd_ || writing_.sequence >= sequenceLimit) return;
  EVP_CIPHER_CTX* context = threadWork().context(true);
  if (context == nullptr) return;
  const std::uint8_t body[2] = {fatalLevel, static_cast<std::uint8_t>(description)};
  std::uint8_t record[headerLength + sizeof body + tagLength];
  bool sealed;
  {
    Blanking blanking(context, true);
    sealed = seal(context, writing_, alertRecord, body, sizeof body, record);
  }
  if (!sealed) return;
  ++writing_.sequence;
  sendSome(descriptor_, record, sizeof record);
}

TlsChannel::Outcome TlsRecords::read(std::uint8_t* data, std::size_t length, Reading reading) {
  if (failure_) return {0, Wait::none, failure_};
  // The bytes are worked on where they wait: the stream's own buffer while it holds some, else
  // a window on the stack, which small records fit; a larger one moves to a buffer of the
  // stream's as its header arrives.
  std::uint8_t onStack[stackWindow];
  std::uint8_t* window = received_ ? received_.get() : onStack;
  std::size_t capacity = received_ ? receivedCapacity_ : stackWindow;
  Outcome waiting;
  std::size_t delivered = 0;
  while (delivered < length) {
    if (plainBegin_ < plainEnd_) {
      const std::size_t count = std::min(length - delivered, plainEnd_ - plainBegin_);
      std::memcpy(data + delivered, window + plainBegin_, count);
      delivered += count;
      plainBegin_ += count;
      continue;
    }
    if (closeNotified_) {
      waiting.error = asio::error::eof;
      break;
    }
    std::size_t raw = rawEnd_ - rawBegin_;
    // What the next record needs in all, as far as is known yet.
    std::size_t needed = headerLength;
    if (raw >= headerLength) {
      const std::uint8_t* header = window + rawBegin_;
      const std::size_t recordLength = static_cast<std::size_t>(header[3]) << 8 | header[4];
      if (header[1] != 0x03 || header[2] != 0x03) {
        waiting = failWith(sslError(SSL_R_WRONG_VERSION_NUMBER), SSL_AD_PROTOCOL_VERSION);
        break;
      }
      if (recordLength > maxCiphertext) {
        waiting = failWith(sslError(SSL_R_PACKET_LENGTH_TOO_LONG), SSL_AD_RECORD_OVERFLOW);
        break;
      }
      needed = headerLength + recordLength;
      if (raw >= needed) {
        if (!openRecord(window)) {
          waiting = {0, Wait::none, failure_};
          break;
        }
        continue;
      }
    }
    if (socketEnded_) {
      // A failure as OpenSSL has it, answered with an alert, though the caller reads it as the
      // end of the stream.
      waiting = failWith(asio::ssl::error::stream_truncated, SSL_AD_DECODE_ERROR);
      break;
    }
    if (reading == Reading::continuing && receivedShort_) {
      waiting.wait = Wait::read;
      break;
    }
    if (window == received_.get() && receivedCapacity_ < readCapacity) {
      // A buffer that held plaintext alone, all taken now: receiving goes on on the stack.
      received_.reset();
      receivedCapacity_ = 0;
      window = onStack;
      capacity = stackWindow;
      plainBegin_ = plainEnd_ = rawBegin_ = rawEnd_ = 0;
      raw = 0;
    } else if (rawBegin_ > 0) {
      // The start of the next record moves to the front, so that the record fits whole.
      std::memmove(window, window + rawBegin_, raw);
      plainBegin_ = plainEnd_ = rawBegin_ = 0;
      rawEnd_ = raw;
    }
    if (needed > capacity) {
      // The record is larger than the window on the stack.
      received_.reset(new (std::nothrow) std::uint8_t[readCapacity]);
      if (!received_) {
        waiting = failWith(std::make_error_code(std::errc::not_enough_memory), noAlert);
        break;
      }
      receivedCapacity_ = capacity = readCapacity;
      std::memcpy(received_.get(), window, raw);
      window = received_.get();
    }
    ssize_t received;
    do {
      received = ::recv(descriptor_, window + rawEnd_, capacity - rawEnd_, 0);
    } while (received < 0 && errno == EINTR);
    if (received > 0) {
      receivedShort_ = static_cast<std::size_t>(received) < capacity - rawEnd_;
      rawEnd_ += static_cast<std::size_t>(received);
    } else if (received == 0) {
      socketEnded_ = true;
    } else if (wouldBlock(errno)) {
      receivedShort_ = true;
      waiting.wait = Wait::read;
      break;
    } else {
      waiting = failWith(systemError(errno), noAlert);
      break;
    }
  }
  if (waiting.error) {
    // Ended or failed: nothing held can be read any more.
    received_.reset();
    receivedCapacity_ = 0;
    plainBegin_ = plainEnd_ = rawBegin_ = rawEnd_ = 0;
  } else {
    keepLeftover(window);
  }
  if (delivered > 0) return {delivered, Wait::none, {}};
  return waiting;
}

void TlsRecords::keepLeftover(std::uint8_t* window) {
  const std::size_t plain = plainEnd_ - plainBegin_;
  const std::size_t raw = rawEnd_ - rawBegin_;
  if (window == received_.get()) {
    if (plain == 0 && raw == 0) {
      received_.reset();
      receivedCapacity_ = 0;
      plainBegin_ = plainEnd_ = rawBegin_ = rawEnd_ = 0;
    }
    return;
  }
  if (plain == 0 && raw == 0) {
    plainBegin_ = plainEnd_ = rawBegin_ = rawEnd_ = 0;
    return;
  }
  // Plaintext alone needs no more room than it takes; the start of a record needs room for the
  // rest of it to arrive.
  receivedCapacity_ = raw == 0 ? plain : readCapacity;
  received_.reset(new (std::nothrow) std::uint8_t[receivedCapacity_]);
  if (!received_) {
    receivedCapacity_ = 0;
    failWith(std::make_error_code(std::errc::not_enough_memory), noAlert);
    plainBegin_ = plainEnd_ = rawBegin_ = rawEnd_ = 0;
    return;
  }
  // The plaintext first, then the raw bytes after it: less than a record in all, as the window
  // on the stack holds no more.
  std::memcpy(received_.get(), window + plainBegin_, plain);
  std::memcpy(received_.get() + plain, window + rawBegin_, raw);
  plainBegin_ = 0;
  plainEnd_ = plain;
  rawBegin_ = plain;
  rawEnd_ = plain + raw;
}

bool TlsRecords::openRecord(std::uint8_t* window) {
  std::uint8_t* record = window + rawBegin_;
  const std::uint8_t type = record[0];
  const std::size_t length = static_cast<std::size_t>(record[3]) << 8 | record[4];
  rawBegin_ += headerLength + length;
  if (length < tagLength) {
    // OpenSSL hands such a record to the cipher, which refuses it as invalid data.
    failWith({static_cast<int>(ERR_PACK(ERR_LIB_PROV, 0, PROV_R_INVALID_DATA)), asio::error::get_ssl_category()},
             SSL_AD_INTERNAL_ERROR);
    return false;
  }
  if (reading_.sequence >= sequenceLimit) {
    failWith(sslError(SSL_R_INVALID_SEQUENCE_NUMBER), noAlert);
    return false;
  }
  EVP_CIPHER_CTX* context = threadWork().context(false);
  if (context == nullptr) {
    failWith(sslError(ERR_R_INTERNAL_ERROR), SSL_AD_INTERNAL_ERROR);
    return false;
  }
  bool opened;
  {
    Blanking blanking(context, false);
    opened = open(context, reading_, record, length);
  }
  if (!opened) {
    failWith(sslError(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC), SSL_AD_BAD_RECORD_MAC);
    return false;
  }
  ++reading_.sequence;
  const std::size_t plaintextLength = length - tagLength;
  const std::uint8_t* plaintext = record + headerLength;
  if (plaintextLength > maxPlaintext) {
    failWith(sslError(SSL_R_DATA_LENGTH_TOO_LONG), SSL_AD_RECORD_OVERFLOW);
    return false;
  }
  if (plaintextLength > 0) {
    emptyRecords_ = 0;
  } else if (++emptyRecords_ > emptyRecordsAllowed) {
    failWith(sslError(SSL_R_RECORD_TOO_SMALL), SSL_AD_UNEXPECTED_MESSAGE);
    return false;
  }
  switch (type) {
    case applicationDataRecord:
      plainBegin_ = static_cast<std::size_t>(plaintext - window);
      plainEnd_ = plainBegin_ + plaintextLength;
      return true;
    case alertRecord:
      if (plaintextLength != 2) {
        failWith(sslError(SSL_R_INVALID_ALERT), SSL_AD_UNEXPECTED_MESSAGE);
        return false;
      }
      if (plaintext[0] == warningLevel && plaintext[1] == SSL3_AD_CLOSE_NOTIFY) {
        closeNotified_ = true;
        return true;
      }
      if (plaintext[0] != warningLevel && plaintext[0] != fatalLevel) {
        failWith(sslError(SSL_R_UNKNOWN_ALERT_TYPE), SSL_AD_ILLEGAL_PARAMETER);
        return false;
      }
      // The peer's alert, as OpenSSL reports one it receives; none goes back.
      failWith(sslError(SSL_AD_REASON_OFFSET + plaintext[1]), noAlert);
      return false;
    case handshakeRecord:
      // Renegotiation, which the link never does.
      failWith(sslError(SSL_R_NO_RENEGOTIATION), SSL_AD_UNEXPECTED_MESSAGE);
      return false;
    case changeCipherSpecRecord:
      failWith(sslError(SSL_R_CCS_RECEIVED_EARLY), SSL_AD_UNEXPECTED_MESSAGE);
      return false;
    default:
      failWith(sslError(SSL_R_UNEXPECTED_RECORD), SSL_AD_UNEXPECTED_MESSAGE);
      return false;
  }
}

TlsChannel::Outcome TlsRecords::flushUnsent() {
  while (unsentBegin_ < unsentEnd_) {
    const ssize_t sent = sendSome(descriptor_, unsent_.get() + unsentBegin_, unsentEnd_ - unsentBegin_);
    if (sent > 0) {
      unsentBegin_ += static_cast<std::size_t>(sent);
    } else if (sent == 0 || wouldBlock(errno)) {
      return {0, Wait::write, {}};
    } else {
      return failWith(systemError(errno), noAlert);
    }
  }
  const std::size_t carried = unsentPlaintext_;
  unsent_.reset();
  unsentBegin_ = unsentEnd_ = unsentPlaintext_ = 0;
  return {carried, Wait::none, {}};
}

TlsChannel::Outcome TlsRecords::write(const std::uint8_t* data, std::size_t length) {
  if (failure_) return {0, Wait::none, failure_};
  // Records sealed earlier go first; the caller's bytes they carry are done once they are out.
  if (unsentBegin_ < unsentEnd_) return flushUnsent();
  if (writing_.sequence >= sequenceLimit) return failWith(sslError(SSL_R_INVALID_SEQUENCE_NUMBER), noAlert);
  EVP_CIPHER_CTX* context = threadWork().context(true);
  if (context == nullptr) return failWith(sslError(ERR_R_INTERNAL_ERROR), noAlert);
  std::size_t records = std::min<std::size_t>(recordsPerSend, (length + maxPlaintext - 1) / maxPlaintext);
  records = static_cast<std::size_t>(std::min<std::uint64_t>(records, sequenceLimit - writing_.sequence));
  const std::size_t taken = std::min(length, records * maxPlaintext);
  const std::size_t sealed = taken + records * (headerLength + tagLength);
  std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[sealed]);
  if (!out) return failWith(std::make_error_code(std::errc::not_enough_memory), noAlert);
  {
    Blanking blanking(context, true);
    std::uint8_t* at = out.get();
    for (std::size_t offset = 0; offset < taken; offset += maxPlaintext) {
      const std::size_t count = std::min(maxPlaintext, taken - offset);
      if (!seal(context, writing_, applicationDataRecord, data + offset, count, at)) {
        return failWith(sslError(ERR_R_INTERNAL_ERROR), noAlert);
      }
      ++writing_.sequence;
      at += headerLength + count + tagLength;
    }
  }
  std::size_t sent = 0;
  while (sent < sealed) {
    const ssize_t result = sendSome(descriptor_, out.get() + sent, sealed - sent);
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
      // A partial send means a full socket: the rest waits for it to drain.
      if (sent < sealed) break;
    } else if (result == 0 || wouldBlock(errno)) {
      break;
    } else {
      return failWith(systemError(errno), noAlert);
    }
  }
  if (sent == sealed) return {taken, Wait::none, {}};
  // Sealed already, under sequence numbers now spent: kept until the socket takes them.
  unsent_ = std::move(out);
  unsentBegin_ = sent;
  unsentEnd_ = sealed;
  unsentPlaintext_ = taken;
  return {0, Wait::write, {}};
}

}  // namespace ambrix
