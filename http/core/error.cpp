/*
 * Builds and reads the chained error values declared alongside. leaf and wrap each allocate an
 * immutable shared node, so copies of an Error share that node, and the mark setters copy it
 * before changing anything. The queries (has, root, the marks, system_code) walk the chain from
 * the outer error through inner() until an empty Error ends it. The named leaf factories fix the
 * kind and text of the common errors. quote and quote_cut turn arbitrary bytes, including server
 * text, into a double-quoted, escaped form for messages.
 */
#include "http/core/error.h"

#include <cstdio>

#include "http/core/utf8.h"

namespace http {

Error Error::leaf(Code code, std::string text) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{.code = code, .head = std::move(text)});
  return e;
}

Error Error::wrap(Code code, std::string head, Error inner, std::string tail) {
  Error e;
  e.node_ = std::make_shared<const Node>(
      Node{.code = code, .head = std::move(head), .inner = std::move(inner), .tail = std::move(tail)});
  return e;
}

// An empty Error reports kText rather than failing, so operator bool is what tells "no error"
// apart from a plain text error.
Code Error::code() const { return node_ ? node_->code : Code::kText; }

std::string Error::message() const {
  if (!node_) return {};
  std::string s = node_->head;
  // Recurses through the chain: wrap(kFetch, "Get u: ", leaf(kEof, "EOF")) reads "Get u: EOF"
  // followed by this node's tail.
  if (node_->inner) s += node_->inner.message();
  s += node_->tail;
  return s;
}

const Error& Error::inner() const {
  // A function-local static empty Error gives a leaf a stable reference to return, so callers can
  // keep stepping with &e->inner() until the result tests false.
  static const Error none;
  return node_ ? node_->inner : none;
}

bool Error::has(Code code) const {
  for (const Error* e = this; *e; e = &e->inner())
    if (e->code() == code) return true;
  return false;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->inner()) e = &e->inner();
  return *e;
}

// Reads the flag through a pointer to member, so one walk serves both marks; the loop stops at the
// first empty Error, so node_ is never null where it is dereferenced.
bool Error::any_in_chain(bool Node::*mark) const {
  for (const Error* e = this; *e; e = &e->inner())
    if (e->node_.get()->*mark) return true;
  return false;
}

bool Error::retry_elsewhere() const { return any_in_chain(&Node::retry_elsewhere); }

// The mark goes on a fresh copy of this node only, so other copies that still share the original
// node keep their flags; on an empty Error edited returns it unchanged and no mark is set.
Error Error::with_retry_elsewhere() const {
  return edited([](Node& n) { n.retry_elsewhere = true; });
}

bool Error::nothing_received() const { return any_in_chain(&Node::nothing_received); }

Error Error::with_nothing_received() const {
  return edited([](Node& n) { n.nothing_received = true; });
}

std::optional<int> Error::system_code() const {
  // find stops at the nearest error carrying a SystemCode, so an outer error carrying one hides
  // any deeper one.
  if (const SystemCode* c = find<SystemCode>()) return c->value;
  return std::nullopt;
}

Error eof() { return Error::leaf(Code::kEof, "EOF"); }
Error unexpected_eof() { return Error::leaf(Code::kUnexpectedEof, "unexpected EOF"); }
Error io_timeout() { return Error::leaf(Code::kTimeout, "i/o timeout"); }
Error op_canceled() { return Error::leaf(Code::kCanceled, "operation was canceled"); }

namespace {

// Decides which decoded code points quote copies through unescaped; the mask test catches any code
// point ending in FFFE or FFFF, in every plane.
bool printable(char32_t c) {
  // ASCII controls and DEL, the C1 controls, and the few invisible formatting code points are escaped.
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF || (c >= 0x200B && c <= 0x200F)) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE/F
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    // A result of 0 is treated as bytes that do not decode: that single byte is written as \xNN
    // and the walk moves on by one byte.
    std::size_t n = utf8_sequence(s, i, &cp);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 7: out += "\\a"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 11: out += "\\v"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x20) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp <= 0xFFFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string quote_cut(std::string_view s) {
  if (s.size() <= kMaxQuotedBytes) return quote(s);
  // Example: for 300 bytes the first 256 are quoted and "..." follows; if byte 256 is a
  // continuation byte, cut steps back until it reaches the lead byte, so the split character is
  // dropped whole.
  std::size_t cut = kMaxQuotedBytes;
  // Back off over continuation bytes (at most three) so that the cut does not split a character.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) --cut;
  return quote(s.substr(0, cut)) + "...";
}

}  // namespace http
