#pragma once
// Exchange: the client's side of a SOCKS5 connect (version 5 with the username/password method) as a
// core that does no I/O. The driver asks step(): write output() in one write and report it with
// wrote(), or read at most wanted() bytes and hand them to received(), until the exchange is done or
// has failed. wanted() never reaches past the end of the proxy's reply, so a driver that reads no more
// than it leaves every byte behind the reply in the stream, for whoever speaks to the target next.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/core/bytes.h"
#include "http/core/error.h"

namespace http::socks5 {

// kMaxField: a user name, a password or a host name travels behind one length byte.
inline constexpr std::size_t kMaxField = 255;
// kMaxWanted: the most one read is asked for: a bound name of kMaxField bytes and the port behind it.
inline constexpr std::size_t kMaxWanted = kMaxField + 2;

// Credentials: from the user information of the proxy address; either may be empty.
struct Credentials {
  std::string user;
  std::string password;
};

// What the driver does next.
enum class Step : std::uint8_t {
  kWrite,   // write output() in one write, then call wrote()
  kRead,    // read up to wanted() bytes, then call received() (or read_failed())
  kDone,    // the connection now carries the target's traffic
  kFailed,  // error() says why; the connection is to be closed
};

class Exchange {
 public:
  // An exchange for the target `host` (without brackets) and `port` (its text) through the proxy
  // whose canonical address `proxy` is named in the failure texts. A port that is not a number from
  // 1 to 65535 fails it at once, before anything is written; a host name too long for the request
  // fails it once the greeting is settled, when the request is made.
  Exchange(std::string host, std::string_view port, std::string proxy, Credentials credentials);

  Step step() const;
  // state_name: the printable name of the current state ("read_method", ...).
  std::string_view state_name() const;

  // output: the message to write while step() is kWrite.
  ByteSpan output() const { return out_; }
  // wrote: the message went out whole (no error) or failed with `error` (the stream's error).
  void wrote(const Error& error);

  // wanted: while step() is kRead, the bytes still owed before the end of what is known of the
  // reply; at least 1 and at most kMaxWanted.
  std::size_t wanted() const;
  // received consumes bytes of the proxy's answers and returns how many it took: never more than the
  // exchange reads, so what follows the reply is left over. It moves through as many states as the
  // bytes complete and stops at a write, the end or a failure.
  std::size_t received(ByteSpan in);
  // read_failed: the read ended with `error` before wanted() bytes came. A Code::kEof error becomes
  // "EOF" when nothing of the current field arrived and "unexpected EOF" when part of it did.
  void read_failed(const Error& error);

  const Error& error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    kWriteGreeting,     // 05, the methods offered
    kReadMethod,        // version and chosen method, 2 bytes
    kWriteAuth,         // 01, user name and password, each behind its length
    kReadAuthReply,     // version and status, 2 bytes
    kWriteConnect,      // 05 01 00, the target, its port
    kReadReply,         // version, reply code, reserved, address type: 4 bytes
    kReadDomainLength,  // the bound name's length, 1 byte
    kReadBoundAddress,  // the bound address, skipped
    kReadBoundPort,     // the bound port, 2 bytes, skipped
    kDone,
    kFailed,
  };

  // Each read state runs once its field is complete, with the field's bytes.
  void do_read_method(ByteSpan field);
  void do_read_auth_reply(ByteSpan field);
  void do_read_reply(ByteSpan field);
  void do_read_domain_length(ByteSpan field);

  void enter_write_greeting();
  void enter_write_auth();
  void enter_write_connect();
  void enter_read(State state, std::size_t field_size);
  void fail(Error error);
  // The text of the read or write that the current state does, before ": " and the stream's error.
  std::string io_failure_head() const;

  State state_ = State::kWriteGreeting;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string proxy_;
  Credentials credentials_;

  Bytes out_;               // the message being written
  std::size_t field_size_ = 0;  // bytes of the field being read
  Bytes field_;             // the bytes of it so far; never more than kMaxField (a length byte's reach)
  std::size_t after_ = 0;   // bytes known to follow the field in the same reply (the bound port)
  Error error_;
};

}  // namespace http::socks5
