/*
 * Drives the client side of a TLS handshake up to TLS 1.2 and then carries application data both
 * ways. start writes the ClientHello; incoming bytes are written into input_space and handed over
 * with received or feed, and process_records splits them into records, opens them with the read
 * cipher once one is installed, and dispatches them through on_record. Handshake bytes are
 * reassembled in hs_buf_ and routed by state_ to a do_read_* step, each of which advances the
 * state with enter. Outgoing records collect in out_ until take_output drains them. Every failure
 * goes through fail, which latches kFailed, keeps the first error and queues an alert.
 */
#include "http/tls/client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "http/tls/hello.h"

namespace http::tls {
namespace {

// Byte sizes of each hello random, the master secret, the Finished verify data and the RSA
// pre-master secret.
constexpr std::size_t kRandomLen = 32;
constexpr std::size_t kMasterSecretLen = 48;
constexpr std::size_t kFinishedLen = 12;
constexpr std::size_t kPreMasterLen = 48;
// NPN pads the NextProtocol message so its length tells nothing of the protocol chosen.
constexpr std::size_t kNextProtocolPadBlock = 32;

// Formats up to two numbers into a fixed 160-byte buffer; snprintf truncates anything longer.
// Callers pass versions and lengths, which widen to unsigned long to match the %lx and %lu
// conversions.
std::string format(const char* fmt, unsigned long a, unsigned long b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Names a handshake type for the unexpected-message text; a type with no case shows its decimal
// value, so type 99 gives "unknown(99)".
std::string message_name(std::uint8_t type) {
  switch (type) {
    case kHelloRequest: return "HelloRequest";
    case kClientHello: return "ClientHello";
    case kServerHello: return "ServerHello";
    case kCertificate: return "Certificate";
    case kServerKeyExchange: return "ServerKeyExchange";
    case kCertificateRequest: return "CertificateRequest";
    case kServerHelloDone: return "ServerHelloDone";
    case kClientKeyExchange: return "ClientKeyExchange";
    case kFinished: return "Finished";
    case kCertificateStatus: return "CertificateStatus";
    case kNextProtocol: return "NextProtocol";
    default: return "unknown(" + std::to_string(type) + ")";
  }
}

// Maps the hash byte of a TLS 1.2 signature pair to the digest name given to verify_rsa or
// verify_ecdsa; any other byte gives nullptr. It is only consulted after the pair matched an entry
// of kSignaturePairs.
const char* tls12_hash_name(std::uint8_t hash) {
  switch (hash) {
    case 2: return "SHA1";
    case 4: return "SHA256";
    case 5: return "SHA384";
    default: return nullptr;
  }
}

// An ECDSA-Sig-Value's two integers, as DER content bytes.
bool der_integer(ByteReader& r, ByteSpan* out) {
  // Accepts only an INTEGER with a short-form length from 1 to 127; the span it returns keeps any
  // leading sign byte. A zero length is refused, so later code can read the first byte.
  std::uint8_t tag, len;
  if (!r.u8(&tag) || tag != 0x02 || !r.u8(&len) || len >= 0x80 || len == 0) return false;
  return r.bytes(len, out);
}

// The outer SEQUENCE may use a short length or the one-byte long form 0x81, covering bodies up to
// 255 bytes. The sequence must fill the signature exactly and hold exactly two integers, so any
// trailing byte fails.
bool parse_ecdsa_sig(ByteSpan sig, ByteSpan* rv, ByteSpan* sv) {
  ByteReader r(sig);
  std::uint8_t tag, len;
  if (!r.u8(&tag) || tag != 0x30 || !r.u8(&len)) return false;
  std::size_t n = len;
  if (len == 0x81) {
    if (!r.u8(&len)) return false;
    n = len;
  } else if (len >= 0x80) {
    return false;
  }
  ByteSpan content;
  if (!r.bytes(n, &content) || !r.empty()) return false;
  ByteReader c(content);
  return der_integer(c, rv) && der_integer(c, sv) && c.empty();
}

// DER integers are two's complement, so a set top bit in the first byte means negative; every byte
// zero means the value is zero. The span is never empty, because der_integer refuses a zero
// length.
bool zero_or_negative(ByteSpan v) {
  if (v[0] & 0x80) return true;
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

// Text for a state in logs and errors; "?" covers a value outside the enumeration.
const char* name(Client::State s) {
  using State = Client::State;
  switch (s) {
    case State::kStart: return "start";
    case State::kReadServerHello: return "read_server_hello";
    case State::kReadCertificate: return "read_certificate";
    case State::kReadCertificateStatus: return "read_certificate_status";
    case State::kReadKeyExchange: return "read_key_exchange";
    case State::kReadCertificateRequest: return "read_certificate_request";
    case State::kReadServerHelloDone: return "read_server_hello_done";
    case State::kReadChangeCipherSpec: return "read_change_cipher_spec";
    case State::kReadFinished: return "read_finished";
    case State::kConnected: return "connected";
    case State::kClosed: return "closed";
    case State::kFailed: return "failed";
  }
  return "?";
}

// offered_npn_ records whether protocols were offered, so a NextProtocol extension in the
// ServerHello can be refused when none were.
Client::Client(ClientConfig config) : config_(std::move(config)) { offered_npn_ = config_.offer_protocols; }

// Wipes both secrets on destruction; derive_keys already wipes and clears pre_master_ once the
// master secret exists.
Client::~Client() {
  OPENSSL_cleanse(pre_master_.data(), pre_master_.size());
  OPENSSL_cleanse(master_.data(), master_.size());
}

// Must come before any input: in kStart a handshake message falls to the default case and fails.
// The random is drawn first because the ClientHello carries it and the signature check and key
// derivation reuse it.
Error Client::start() {
  if (Error e = fill_random(client_random_)) return e;
  if (Error e = write_handshake(client_hello(client_random_, config_.server_name, config_.offer_protocols))) return e;
  enter(State::kReadServerHello);
  return {};
}

// A failed random source fails the whole connection with an internal_error alert, not just this
// call.
Error Client::fill_random(std::span<std::uint8_t> out) {
  if (Error e = random_bytes(out)) return fail(tls_failure("", e, Alert::kInternalError));
  return {};
}

// kFailed is sticky: steps that call enter after something has failed cannot move the connection
// out of it.
void Client::enter(State next) {
  if (state_ != State::kFailed) state_ = next;
}

// Hands over every pending byte and leaves out_ empty; the caller must send the bytes in the order
// given.
Bytes Client::take_output() {
  Bytes out;
  out.swap(out_);
  return out;
}

// Only the first failure is recorded; later calls return that first error, so one root cause is
// reported however many checks trip after it.
Error Client::fail(Error e) {
  if (state_ == State::kFailed) return error_;
  state_ = State::kFailed;
  error_ = e;
  // Failed first, so that an alert that cannot be sealed keeps this error rather than its own.
  if (std::optional<Alert> a = alert_sent(e)) send_alert(*a);
  return e;
}

// Builds the message from both type names, e.g. "... type Finished when waiting for ServerHello",
// and fails with unexpected_message.
Error Client::unexpected_message(std::uint8_t got, std::uint8_t wanted) {
  return fail(tls_failure("tls: received unexpected handshake message of type " + message_name(got) +
                              " when waiting for " + message_name(wanted),
                          Alert::kUnexpectedMessage));
}

// close_notify and no_renegotiation go out at level 1 (warning), every other alert at level 2
// (fatal).
void Client::send_alert(Alert a) {
  const bool warning = a == Alert::kNoRenegotiation || a == Alert::kCloseNotify;
  const std::uint8_t alert[2] = {static_cast<std::uint8_t>(warning ? 1 : 2), static_cast<std::uint8_t>(a)};
  (void)write_record(kRecordAlert, alert);  // a record that cannot be sealed fails the connection itself
}

// Sent only once the handshake is complete, including after the peer has closed; earlier states
// send nothing.
void Client::close_notify() {
  if (state_ == State::kConnected || state_ == State::kClosed) send_alert(Alert::kCloseNotify);
}

// Splits data into records of at most max bytes each. The do-while emits at least one record even
// for an empty payload. Until the ServerHello fixes the version, records carry kTls10. Each
// application record bumps app_records_sent_ before its size limit is asked for.
Error Client::write_record(std::uint8_t type, ByteSpan data) {
  const std::uint16_t version = have_version_ ? conn_.version : kTls10;
  do {
    std::size_t max = kMaxPlaintext;
    if (type == kRecordApplicationData)
      max = max_app_payload(write_cipher_.get(), version, ++app_records_sent_, bytes_sent_);
    ByteSpan chunk = data.first(std::min(max, data.size()));
    data = data.subspan(chunk.size());
    std::size_t at = out_.size();
    // The two length bytes are written as zero and patched below, since the sealed length is known
    // only after sealing.
    out_.insert(out_.end(), {type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), 0, 0});
    if (write_cipher_) {
      if (!write_cipher_->seal(type, version, chunk, out_)) {
        // Nothing sealed can follow a cipher that failed: drop the record and stop the connection.
        out_.resize(at);
        return fail(unsent_local_failure(Alert::kInternalError));
      }
    } else {
      out_.insert(out_.end(), chunk.begin(), chunk.end());
    }
    // E.g. a record started at offset 100 whose sealed form ends at 137 has length 137 - 100 - 5 =
    // 32; bytes_sent_ grows by 37, header included.
    std::size_t len = out_.size() - at - kRecordHeaderLen;
    out_[at + 3] = static_cast<std::uint8_t>(len >> 8);
    out_[at + 4] = static_cast<std::uint8_t>(len);
    bytes_sent_ += out_.size() - at;
  } while (!data.empty());
  return {};
}

// Every message sent is added to the transcript first, so the Finished hashes cover it.
Error Client::write_handshake(ByteSpan message) {
  transcript_.insert(transcript_.end(), message.begin(), message.end());
  return write_record(kRecordHandshake, message);
}

// A write before the handshake returns an error without failing the connection, since tls_failure
// is not passed to fail.
Error Client::write(ByteSpan data) {
  if (state_ == State::kFailed) return error_;
  if (!handshake_done()) return tls_failure("tls: write before the handshake completed", std::nullopt);
  if (data.empty()) return {};
  return write_record(kRecordApplicationData, data);
}

// Copies queued application spans in order; a span read only in part keeps its remaining offset
// and length for the next call. Afterwards in_begin_ moves to the first unread byte, or to in_pos_
// once all is read, so input_space can reclaim the consumed front.
std::size_t Client::read(std::span<std::uint8_t> into) {
  std::size_t n = 0;
  while (n < into.size() && app_next_ < app_.size()) {
    Span& s = app_[app_next_];
    const std::size_t take = std::min(into.size() - n, s.len);
    std::memcpy(into.data() + n, in_.get() + s.at, take);
    n += take;
    s.at += take;
    s.len -= take;
    if (s.len == 0) ++app_next_;
  }
  readable_ -= n;
  if (app_next_ == app_.size()) {
    app_.clear();
    app_next_ = 0;
    in_begin_ = in_pos_;
  } else {
    in_begin_ = app_[app_next_].at;
  }
  return n;
}

// Returns the writable tail with at least at_least bytes, moving or growing the buffer when
// needed, which shifts every offset into it. E.g. capacity 1000, begin 600, end 900 and a request
// for 200: the tail of 100 is short, the 300 kept bytes move to the front and 700 bytes are free,
// without growing.
std::span<std::uint8_t> Client::input_space(std::size_t at_least) {
  // When everything has been consumed, all three offsets restart at zero and the whole buffer is
  // free.
  if (in_begin_ == in_end_) in_begin_ = in_pos_ = in_end_ = 0;
  if (in_cap_ - in_end_ >= at_least) return {in_.get() + in_end_, in_cap_ - in_end_};
  // Keep only what is still needed, at the front of a buffer large enough.
  const std::size_t kept = in_end_ - in_begin_;
  std::uint8_t* to = in_.get();
  std::unique_ptr<std::uint8_t[]> grown;
  if (in_cap_ - kept < at_least) {
    // With room for a partial record on top, the same request later fits without growing again.
    in_cap_ = std::max(in_cap_ * 2, kept + at_least + kRecordHeaderLen + kMaxCiphertext);
    grown.reset(new std::uint8_t[in_cap_]);
    to = grown.get();
  }
  if (kept) std::memmove(to, in_.get() + in_begin_, kept);
  if (grown) in_ = std::move(grown);
  // app_ stores offsets, not pointers, so rebasing them by in_begin_ keeps them valid after the
  // move.
  for (Span& s : app_) s.at -= in_begin_;
  in_pos_ -= in_begin_;
  in_end_ = kept;
  in_begin_ = 0;
  return {in_.get() + in_end_, in_cap_ - in_end_};
}

// With no room given, every application record is queued for read.
Error Client::received(std::size_t n) {
  std::size_t placed = 0;
  return received(n, {}, &placed);
}

// The caller has written n bytes into the span from input_space. Application records that fit in
// room are opened straight into it, and *placed reports how many bytes went there.
Error Client::received(std::size_t n, std::span<std::uint8_t> room, std::size_t* placed) {
  *placed = 0;
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kClosed) return {};  // nothing after close_notify counts
  in_end_ += n;
  room_ = room;
  placed_ = 0;
  Error err = process_records();
  *placed = placed_;
  // room_ is cleared so that a later call cannot write into caller memory that is no longer valid.
  room_ = {};
  placed_ = 0;
  return err;
}

// Copies the bytes into the input buffer and processes them as if they had been received there.
Error Client::feed(ByteSpan bytes) {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kClosed) return {};
  if (!bytes.empty()) std::memcpy(input_space(bytes.size()).data(), bytes.data(), bytes.size());
  return received(bytes.size());
}

// After close_notify, end of input gives eof() without failing the connection.
Error Client::end_of_input() {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kClosed) return eof();
  // A partial header counts as no record at all; a partial record body does not.
  return fail(in_end_ - in_pos_ < kRecordHeaderLen ? eof() : unexpected_eof());
}

// Works on a local position and commits it at the end. Header checks run in order: the SSLv2 sniff
// and the shape of the first record, the version once one is set, then the length limit. A record
// not yet complete stops the loop unconsumed.
Error Client::process_records() {
  std::size_t pos = in_pos_;
  Error err;
  while (!err && state_ != State::kFailed && state_ != State::kClosed && in_end_ - pos >= kRecordHeaderLen) {
    const std::uint8_t* h = in_.get() + pos;
    const std::uint8_t type = h[0];
    const std::uint16_t version = static_cast<std::uint16_t>(h[1] << 8 | h[2]);
    const std::size_t len = static_cast<std::size_t>(h[3] << 8 | h[4]);
    // Flags a header whose five bytes read "HTTP/" and passes the flag to every header failure
    // below.
    const bool http = as_text(ByteSpan(h, kRecordHeaderLen)) == "HTTP/";
    if (first_record_ && type == 0x80) {
      err = fail(record_header_failure("unsupported SSLv2 handshake received", Alert::kProtocolVersion, http));
      break;
    }
    if (have_version_ && version != conn_.version) {
      err = fail(record_header_failure(
          format("received record with version %lx when expecting version %lx", version, conn_.version),
          Alert::kProtocolVersion, http));
      break;
    }
    if (first_record_ && ((type != kRecordHandshake && type != kRecordAlert) || version >= 0x1000)) {
      err = fail(record_header_failure("first record does not look like a TLS handshake", Alert::kUnexpectedMessage, http));
      break;
    }
    if (len > kMaxCiphertext) {
      err = fail(record_header_failure(format("oversized record received with length %lu", len),
                                       Alert::kRecordOverflow, http));
      break;
    }
    // The record is incomplete: wait for more bytes, with pos still at its header.
    if (in_end_ - pos < kRecordHeaderLen + len) break;
    first_record_ = false;
    std::span<std::uint8_t> fragment(in_.get() + pos + kRecordHeaderLen, len);
    pos += kRecordHeaderLen + len;
    ByteSpan plain = fragment;
    // Application data in order and with room left goes straight to the caller.
    const bool direct = type == kRecordApplicationData && state_ == State::kConnected && read_cipher_ &&
                        app_.empty() && room_.size() - placed_ >= len;
    // Without a read cipher, plain stays the fragment as received.
    if (read_cipher_ && !read_cipher_->open(type, version, fragment, &plain, direct ? room_.data() + placed_ : nullptr)) {
      err = fail(local_failure(Alert::kBadRecordMac));
      break;
    }
    if (plain.size() > kMaxPlaintext) {
      err = fail(local_failure(Alert::kRecordOverflow));
      break;
    }
    // Bytes opened into the caller's room are not queued or counted in readable_; they are
    // reported only through placed_.
    if (direct) {
      placed_ += plain.size();
      continue;
    }
    err = on_record(type, plain);
  }
  in_pos_ = pos;
  // With nothing queued, bytes before in_pos_ are no longer needed and may be reclaimed.
  if (app_.empty()) in_begin_ = in_pos_;
  // If anything failed on the way, the first recorded error is returned rather than a later one.
  return state_ == State::kFailed ? error_ : err;
}

// Alert, ChangeCipherSpec, handshake and application records each have their own path; any other
// type is fatal.
Error Client::on_record(std::uint8_t type, ByteSpan data) {
  switch (type) {
    case kRecordAlert: return on_alert(data);
    case kRecordChangeCipherSpec: return on_change_cipher_spec(data);
    case kRecordHandshake: return on_handshake_data(data);
    case kRecordApplicationData:
      if (state_ != State::kConnected) return fail(local_failure(Alert::kUnexpectedMessage));
      // The data stays where it was opened until read: a span of the input buffer.
      if (!data.empty()) {
        // An offset, not a pointer, because input_space may move the buffer before the data is
        // read.
        app_.push_back({static_cast<std::size_t>(data.data() - in_.get()), data.size()});
        readable_ += data.size();
      }
      return {};
    default: return fail(local_failure(Alert::kUnexpectedMessage));
  }
}

// An alert is exactly two bytes: level, then code.
Error Client::on_alert(ByteSpan data) {
  if (data.size() != 2) return fail(local_failure(Alert::kUnexpectedMessage));
  const std::uint8_t level = data[0], code = data[1];
  // close_notify closes cleanly only once connected; before that it fails the handshake with
  // eof().
  if (code == static_cast<std::uint8_t>(Alert::kCloseNotify)) {
    if (state_ == State::kConnected) {
      enter(State::kClosed);
      return {};
    }
    return fail(eof());
  }
  // Level 2 reports the peer's code; any level other than 1 or 2 is treated as an unexpected
  // message.
  if (level == 1) return {};  // warnings other than close_notify change nothing
  if (level == 2) return fail(remote_failure(code));
  return fail(local_failure(Alert::kUnexpectedMessage));
}

// Accepted only while waiting for it, as the single byte 1, and with no partial handshake message
// buffered, so no message straddles the key change. The pending read cipher from derive_keys then
// opens every later record.
Error Client::on_change_cipher_spec(ByteSpan data) {
  if (state_ != State::kReadChangeCipherSpec || data.size() != 1 || data[0] != 1 || !hs_buf_.empty())
    return fail(local_failure(Alert::kUnexpectedMessage));
  read_cipher_ = std::move(pending_read_);
  enter(State::kReadFinished);
  return {};
}

// Each message has a 4-byte header: type, then a 24-bit body length. E.g. length bytes 00 00 0c
// need 16 buffered bytes before the message is handled. The message is copied out and erased
// before handling; the loop stops once something has failed.
Error Client::on_handshake_data(ByteSpan data) {
  hs_buf_.insert(hs_buf_.end(), data.begin(), data.end());
  while (hs_buf_.size() >= 4 && state_ != State::kFailed) {
    const std::size_t len = static_cast<std::size_t>(hs_buf_[1] << 16 | hs_buf_[2] << 8 | hs_buf_[3]);
    if (len > kMaxHandshakeMessage)
      return fail(tls_failure(format("tls: handshake message of length %lu bytes exceeds maximum of %lu bytes", len,
                                     kMaxHandshakeMessage),
                              Alert::kInternalError));
    if (hs_buf_.size() < 4 + len) break;
    Bytes whole(hs_buf_.begin(), hs_buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    if (Error e = on_handshake_message(whole[0], ByteSpan(whole).subspan(4), whole)) return e;
  }
  return {};
}

// record adds the whole message, header included, to the transcript. The server's Finished is
// never recorded, because its own check hashes the transcript without it.
Error Client::on_handshake_message(std::uint8_t type, ByteSpan body, ByteSpan whole) {
  auto expect = [&](std::uint8_t wanted) -> bool {
    if (type == wanted) return true;
    unexpected_message(type, wanted);
    return false;
  };
  auto record = [&] { transcript_.insert(transcript_.end(), whole.begin(), whole.end()); };
  switch (state_) {
    case State::kReadServerHello:
      if (!expect(kServerHello)) return error_;
      record();
      return do_read_server_hello(body);
    case State::kReadCertificate:
      if (!expect(kCertificate)) return error_;
      record();
      return do_read_certificate(body);
    case State::kReadCertificateStatus:
      if (!expect(kCertificateStatus)) return error_;
      record();
      return do_read_certificate_status(body);
    // Fallthrough lets ServerKeyExchange, CertificateRequest and ServerHelloDone each be optional
    // from the states before them; CertificateRequest may also come directly after the
    // certificate.
    case State::kReadKeyExchange:
      if (type == kServerKeyExchange) {
        record();
        return do_read_server_key_exchange(body);
      }
      [[fallthrough]];
    case State::kReadCertificateRequest:
      if (type == kCertificateRequest) {
        record();
        return do_read_certificate_request(body);
      }
      [[fallthrough]];
    case State::kReadServerHelloDone:
      // For a non-RSA suite still waiting for ServerKeyExchange, the error names that message as
      // the one wanted.
      if (type != kServerHelloDone)
        return unexpected_message(type, state_ == State::kReadKeyExchange && suite_->kx != KeyExchange::kRsa
                                            ? kServerKeyExchange
                                            : kServerHelloDone);
      if (!body.empty()) return fail(local_failure(Alert::kDecodeError));
      record();
      return do_read_server_hello_done();
    case State::kReadFinished:
      if (!expect(kFinished)) return error_;
      return do_read_finished(body);
    case State::kConnected:
      // A HelloRequest with an empty body is refused with no_renegotiation; anything else after
      // the handshake is unexpected.
      if (type == kHelloRequest && body.empty()) return fail(local_failure(Alert::kNoRenegotiation));
      return fail(local_failure(Alert::kUnexpectedMessage));
    default:
      return fail(local_failure(Alert::kUnexpectedMessage));
  }
}

// Reads version, random, session id (at most 32 bytes, then discarded), suite and compression,
// then the extensions. Only extensions that carry meaning here are read, and checks run once all
// are parsed, so a malformed extension fails as a decode error first.
Error Client::do_read_server_hello(ByteSpan body) {
  ByteReader r(body);
  std::uint16_t version, suite_id;
  ByteSpan random;
  ByteReader session(ByteSpan{}), exts(ByteSpan{});
  std::uint8_t compression;
  if (!r.u16(&version) || !r.bytes(kRandomLen, &random) || !r.prefixed(1, &session) || session.remaining() > 32 ||
      !r.u16(&suite_id) || !r.u8(&compression))
    return fail(local_failure(Alert::kDecodeError));
  // The extension block is optional, but when present it must end the message.
  if (!r.empty() && (!r.prefixed(2, &exts) || !r.empty())) return fail(local_failure(Alert::kDecodeError));

  bool reneg = false, reneg_empty = true, npn = false;
  std::vector<std::string> npn_list;
  std::string alpn;
  while (!exts.empty()) {
    std::uint16_t type;
    ByteReader data(ByteSpan{});
    if (!exts.u16(&type) || !exts.prefixed(2, &data)) return fail(local_failure(Alert::kDecodeError));
    switch (type) {
      case kExtRenegotiationInfo: {
        ByteReader inner(ByteSpan{});
        if (!data.prefixed(1, &inner) || !data.empty()) return fail(local_failure(Alert::kDecodeError));
        reneg = true;
        reneg_empty = inner.empty();
        break;
      }
      case kExtNextProtocol:
        npn = true;
        while (!data.empty()) {
          ByteReader p(ByteSpan{});
          if (!data.prefixed(1, &p)) return fail(local_failure(Alert::kDecodeError));
          npn_list.emplace_back(as_text(p.rest()));
        }
        break;
      case kExtAlpn: {
        ByteReader list(ByteSpan{}), p(ByteSpan{});
        // ALPN must name exactly one non-empty protocol.
        if (!data.prefixed(2, &list) || !data.empty() || !list.prefixed(1, &p) || !list.empty() || p.empty())
          return fail(local_failure(Alert::kDecodeError));
        alpn = std::string(as_text(p.rest()));
        break;
      }
      case kExtStatusRequest:
        ocsp_acked_ = true;
        break;
      case kExtSct:
        conn_.scts.assign(data.rest().begin(), data.rest().end());
        break;
      default:
        break;  // answers to nothing we asked carry no meaning for us
    }
  }

  if (version < kTls10)
    return fail(tls_failure(format("tls: server selected unsupported protocol version %lx", version),
                            Alert::kProtocolVersion));
  // A newer version from the server is capped at kTls12; below kTls10 fails above.
  conn_.version = std::min(version, kTls12);
  have_version_ = true;
  std::copy(random.begin(), random.end(), server_random_.begin());
  suite_ = find_suite(suite_id);
  // An AEAD suite has no record form before TLS 1.2; taking it there could not work.
  if (!suite_ || (suite_->tls12_only && conn_.version < kTls12))
    return fail(tls_failure("tls: server chose an unconfigured cipher suite", Alert::kHandshakeFailure));
  conn_.cipher_suite = suite_id;
  if (compression != 0)
    return fail(tls_failure("tls: server selected unsupported compression format", Alert::kUnexpectedMessage));
  // On an initial handshake, renegotiation_info must be empty if present.
  if (reneg && !reneg_empty)
    return fail(tls_failure("tls: initial handshake had non-empty renegotiation extension", Alert::kHandshakeFailure));
  conn_.secure_renegotiation = reneg;

  if (!offered_npn_ && npn)
    return fail(tls_failure("tls: server advertised unrequested NPN extension", Alert::kHandshakeFailure));
  if (!config_.offer_protocols && !alpn.empty())
    return fail(tls_failure("tls: server advertised unrequested ALPN extension", Alert::kHandshakeFailure));
  if (npn && !alpn.empty())
    return fail(tls_failure("tls: server advertised both NPN and ALPN extensions", Alert::kHandshakeFailure));
  if (!alpn.empty()) {
    conn_.protocol = alpn;
    conn_.protocol_mutual = true;
  }
  if (npn) {
    server_npn_ = true;
    // Falls back to the first offered protocol with protocol_mutual false, unless a server entry
    // matches one offered.
    conn_.protocol = std::string(kOfferedProtocols[0]);
    for (const std::string& p : npn_list) {
      if (std::find(kOfferedProtocols.begin(), kOfferedProtocols.end(), p) != kOfferedProtocols.end()) {
        conn_.protocol = p;
        conn_.protocol_mutual = true;
        break;
      }
    }
  }
  enter(State::kReadCertificate);
  return {};
}

// Reads a 3-byte-prefixed list of 3-byte-prefixed DER certificates; an empty list is reported as
// an unexpected Certificate. Every certificate must parse; all after the first go to the verifier
// as intermediates, and verified_chain receives the chain it built.
Error Client::do_read_certificate(ByteSpan body) {
  ByteReader r(body), list(ByteSpan{});
  if (!r.prefixed(3, &list) || !r.empty()) return fail(local_failure(Alert::kDecodeError));
  std::vector<ByteSpan> ders;
  while (!list.empty()) {
    ByteReader one(ByteSpan{});
    if (!list.prefixed(3, &one)) return fail(local_failure(Alert::kDecodeError));
    ders.push_back(one.rest());
  }
  if (ders.empty()) return unexpected_message(kCertificate, kCertificate);
  for (ByteSpan der : ders) {
    Result<X509Ptr> cert = parse_certificate(der);
    if (!cert)
      return fail(tls_failure("tls: failed to parse certificate from server: ", cert.error(), Alert::kBadCertificate));
    conn_.certificates.push_back(std::move(cert).value());
  }
  std::vector<X509*> others;
  for (std::size_t i = 1; i < conn_.certificates.size(); ++i) others.push_back(conn_.certificates[i].get());
  if (Error e = verify_server_certificate(config_.verify_chain, leaf(), others, config_.server_name,
                                          &conn_.verified_chain))
    return fail(tls_failure("", e, Alert::kBadCertificate));
  EVP_PKEY* key = X509_get0_pubkey(leaf());
  const int id = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  // Only RSA and EC keys can take part in the key exchanges below.
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
    const char* name = key ? EVP_PKEY_get0_type_name(key) : nullptr;
    return fail(tls_failure(std::string("tls: server's certificate contains an unsupported type of public key: ") +
                                (name ? name : "unknown"),
                            Alert::kUnsupportedCertificate));
  }
  // A CertificateStatus is expected only when the server acknowledged status_request in its hello.
  enter(ocsp_acked_ ? State::kReadCertificateStatus : State::kReadKeyExchange);
  return {};
}

Error Client::do_read_certificate_status(ByteSpan body) {
  ByteReader r(body), response(ByteSpan{});
  std::uint8_t type;
  // The status type must be 1, followed by a 3-byte-prefixed response and nothing else.
  if (!r.u8(&type) || type != 1 || !r.prefixed(3, &response) || !r.empty())
    return fail(local_failure(Alert::kDecodeError));
  conn_.ocsp_response.assign(response.rest().begin(), response.rest().end());  // kept, never checked
  enter(State::kReadKeyExchange);
  return {};
}

// Only the ECDHE suites take this message. It checks the group and point, then the signature over
// both randoms and the parameters, then runs ECDH, which also fills pre_master_ and our own public
// value.
Error Client::do_read_server_key_exchange(ByteSpan body) {
  auto invalid = [&] { return fail(tls_failure("tls: invalid ServerKeyExchange message", Alert::kUnexpectedMessage)); };
  auto failure = [&](const char* text) { return fail(tls_failure(text, Alert::kUnexpectedMessage)); };
  if (suite_->kx == KeyExchange::kRsa) return failure("tls: unexpected ServerKeyExchange");

  ByteReader r(body), point(ByteSpan{});
  std::uint8_t curve_type;
  std::uint16_t group;
  if (!r.u8(&curve_type) || !r.u16(&group) || !r.prefixed(1, &point)) return invalid();
  // The signed parameters are the bytes read so far: curve type, group and point. E.g. an X25519
  // point gives 1 + 2 + 1 + 32 = 36 bytes.
  const ByteSpan params = body.first(body.size() - r.remaining());
  if (curve_type != 3 || std::find(kGroups.begin(), kGroups.end(), group) == kGroups.end())
    return failure("tls: server selected unsupported curve");
  if (group == kX25519 && point.remaining() != 32) return failure("tls: bad X25519 public value");
  if (group != kX25519 && (point.empty() || point.rest()[0] != 4)) return invalid();

  const std::uint8_t want_sig = suite_->kx == KeyExchange::kEcdheRsa ? kSigRsa : kSigEcdsa;
  // Before TLS 1.2 the hash is fixed by the key type; from TLS 1.2 the peer names it, and only
  // offered pairs are accepted.
  const char* hash = want_sig == kSigRsa ? "MD5-SHA1" : "SHA1";
  if (conn_.version >= kTls12) {
    std::uint8_t h, s;
    if (!r.u8(&h) || !r.u8(&s)) return invalid();
    if (s != want_sig) return invalid();
    bool offered = std::any_of(kSignaturePairs.begin(), kSignaturePairs.end(),
                               [&](SignaturePair p) { return p.hash == h && p.sig == s; });
    if (!offered) return failure("tls: unsupported hash function used by peer");
    hash = tls12_hash_name(h);
  }
  ByteReader sig(ByteSpan{});
  if (!r.prefixed(2, &sig) || !r.empty()) return invalid();

  Bytes signed_data(client_random_.begin(), client_random_.end());
  signed_data.insert(signed_data.end(), server_random_.begin(), server_random_.end());
  signed_data.insert(signed_data.end(), params.begin(), params.end());
  EVP_PKEY* key = X509_get0_pubkey(leaf());
  const int id = EVP_PKEY_get_base_id(key);
  if (want_sig == kSigRsa) {
    if (id != EVP_PKEY_RSA) return failure("tls: ECDHE RSA requires a RSA server public key");
    if (!verify_rsa(key, hash, signed_data, sig.rest())) return failure("tls: RSA signature verification failed");
  } else {
    if (id != EVP_PKEY_EC) return failure("tls: ECDHE ECDSA requires a ECDSA server public key");
    ByteSpan rv, sv;
    if (!parse_ecdsa_sig(sig.rest(), &rv, &sv)) return invalid();
    if (zero_or_negative(rv) || zero_or_negative(sv))
      return failure("tls: ECDSA signature contained zero or negative values");
    if (!verify_ecdsa(key, hash, signed_data, sig.rest())) return failure("tls: ECDSA verification failure");
  }
  Error key_error;
  // key_error marks a local failure; without one, the peer's point was refused.
  if (!ecdh(group, point.rest(), &ecdh_public_, &pre_master_, &key_error)) {
    if (key_error) return fail(tls_failure("", key_error, Alert::kInternalError));
    return invalid();
  }
  have_key_exchange_ = true;
  enter(State::kReadCertificateRequest);
  return {};
}

// Checked only for shape; the algorithms list exists from TLS 1.2 on. The contents are ignored,
// and the flag makes the flight send an empty Certificate.
Error Client::do_read_certificate_request(ByteSpan body) {
  ByteReader r(body), types(ByteSpan{}), algs(ByteSpan{}), cas(ByteSpan{});
  if (!r.prefixed(1, &types) || (conn_.version >= kTls12 && !r.prefixed(2, &algs)) || !r.prefixed(2, &cas) ||
      !r.empty())
    return fail(local_failure(Alert::kDecodeError));
  cert_requested_ = true;
  enter(State::kReadServerHelloDone);
  return {};
}

Error Client::do_read_server_hello_done() { return send_client_flight(); }

// Order matters: optional empty Certificate, ClientKeyExchange, key derivation, ChangeCipherSpec,
// optional NextProtocol, Finished. The ChangeCipherSpec record itself goes out unsealed; the new
// write cipher seals every record after it.
Error Client::send_client_flight() {
  if (cert_requested_) {
    // No client certificate: an empty list.
    const std::uint8_t empty_certificate[] = {kCertificate, 0, 0, 3, 0, 0, 0};
    if (Error e = write_handshake(empty_certificate)) return e;
  }
  Bytes cke;
  ByteWriter w(cke);
  w.u8(kClientKeyExchange);
  std::size_t at = w.open_prefixed(3);
  if (suite_->kx == KeyExchange::kRsa) {
    // 48 bytes: the two version bytes of kTls12, then 46 random bytes, encrypted to the leaf's RSA
    // key and sent with a 2-byte length.
    pre_master_.assign(kPreMasterLen, 0);
    pre_master_[0] = kTls12 >> 8;  // the version offered, as a rollback check
    pre_master_[1] = kTls12 & 0xff;
    if (Error e = fill_random(std::span(pre_master_).subspan(2))) return e;
    EVP_PKEY* key = X509_get0_pubkey(leaf());
    Bytes encrypted;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || !rsa_encrypt(key, pre_master_, &encrypted)) {
      // If random_failure_in_queue reports an error, that error is used; otherwise the library's
      // error queue is cleared and a generic failure is reported.
      if (Error e = random_failure_in_queue()) return fail(tls_failure("", e, Alert::kInternalError));
      ERR_clear_error();
      return fail(tls_failure("tls: invalid ClientKeyExchange message", Alert::kInternalError));
    }
    w.u16(static_cast<std::uint16_t>(encrypted.size()));
    w.bytes(encrypted);
  } else {
    if (!have_key_exchange_) return fail(tls_failure("tls: missing ServerKeyExchange message", Alert::kInternalError));
    w.u8(static_cast<std::uint8_t>(ecdh_public_.size()));
    w.bytes(ecdh_public_);
  }
  w.close_prefixed(at, 3);
  if (Error e = write_handshake(cke)) return e;

  if (!derive_keys()) return fail(local_failure(Alert::kInternalError));
  const std::uint8_t ccs[1] = {1};
  if (Error e = write_record(kRecordChangeCipherSpec, ccs)) return e;
  write_cipher_ = std::move(write_cipher_pending_);

  if (server_npn_) {
    Bytes np;
    ByteWriter n(np);
    n.u8(kNextProtocol);
    std::size_t body = n.open_prefixed(3);
    n.u8(static_cast<std::uint8_t>(conn_.protocol.size()));
    n.text(conn_.protocol);
    // Pads the name plus its two length bytes to a multiple of 32. E.g. "http/1.1" is 8 bytes: (8
    // + 2) % 32 = 10, so 22 pad bytes and a 32-byte body. A size already on a multiple gets a full
    // 32, never 0.
    const std::size_t pad = kNextProtocolPadBlock - (conn_.protocol.size() + 2) % kNextProtocolPadBlock;
    n.u8(static_cast<std::uint8_t>(pad));
    for (std::size_t i = 0; i < pad; ++i) n.u8(0);
    n.close_prefixed(body, 3);
    if (Error e = write_handshake(np)) return e;
  }

  std::uint8_t verify[kFinishedLen];
  // The hash covers every message so far, this flight's included, but not this Finished.
  Bytes hash = transcript_hash();
  if (!prf(conn_.version, suite_->prf_hash, master_, "client finished", hash, verify))
    return fail(local_failure(Alert::kInternalError));
  Bytes fin = {kFinished, 0, 0, kFinishedLen};
  fin.insert(fin.end(), verify, verify + kFinishedLen);
  if (Error e = write_handshake(fin)) return e;
  enter(State::kReadChangeCipherSpec);
  return {};
}

// TLS 1.2 hashes with the suite's PRF hash; earlier versions use the combined MD5-SHA1.
Bytes Client::transcript_hash() const {
  return digest(conn_.version >= kTls12 ? suite_->prf_hash : "MD5-SHA1", transcript_);
}

// The master secret is the PRF of the pre-master over "master secret" and client random then
// server random; the pre-master is wiped at once. The key block uses the randoms in the reverse
// order. Neither cipher is live until installed: write after our ChangeCipherSpec, read on the
// server's.
bool Client::derive_keys() {
  Bytes seed(client_random_.begin(), client_random_.end());
  seed.insert(seed.end(), server_random_.begin(), server_random_.end());
  master_.resize(kMasterSecretLen);
  if (!prf(conn_.version, suite_->prf_hash, pre_master_, "master secret", seed, master_)) return false;
  OPENSSL_cleanse(pre_master_.data(), pre_master_.size());
  pre_master_.clear();

  const std::size_t mac = suite_->mac_len, key = suite_->key_len, iv = suite_->fixed_iv_len;
  Bytes block(2 * (mac + key + iv));
  Bytes expansion_seed(server_random_.begin(), server_random_.end());
  expansion_seed.insert(expansion_seed.end(), client_random_.begin(), client_random_.end());
  if (!prf(conn_.version, suite_->prf_hash, master_, "key expansion", expansion_seed, block)) return false;
  ByteSpan b(block);
  // Layout: client MAC, server MAC, client key, server key, client IV, server IV. E.g. mac 20, key
  // 16, iv 0 gives a 72-byte block: MACs at 0 and 20, keys at 40 and 56.
  ByteSpan client_mac = b.subspan(0, mac), server_mac = b.subspan(mac, mac);
  ByteSpan client_key = b.subspan(2 * mac, key), server_key = b.subspan(2 * mac + key, key);
  ByteSpan client_iv = b.subspan(2 * (mac + key), iv), server_iv = b.subspan(2 * (mac + key) + iv, iv);
  write_cipher_pending_ = RecordCipher::make(*suite_, conn_.version, client_mac, client_key, client_iv, true);
  pending_read_ = RecordCipher::make(*suite_, conn_.version, server_mac, server_key, server_iv, false);
  OPENSSL_cleanse(block.data(), block.size());
  return write_cipher_pending_ && pending_read_;
}

// The expected value is computed over the transcript that ends with our own Finished, and compared
// in constant time. The transcript is freed afterwards, since nothing later hashes it.
Error Client::do_read_finished(ByteSpan body) {
  std::uint8_t expected[kFinishedLen];
  Bytes hash = transcript_hash();
  if (!prf(conn_.version, suite_->prf_hash, master_, "server finished", hash, expected))
    return fail(local_failure(Alert::kInternalError));
  if (body.size() != kFinishedLen || CRYPTO_memcmp(body.data(), expected, kFinishedLen) != 0)
    return fail(tls_failure("tls: server's Finished message was incorrect", Alert::kHandshakeFailure));
  transcript_.clear();
  transcript_.shrink_to_fit();
  enter(State::kConnected);
  return {};
}

}  // namespace http::tls
