/*
 * Turns an authority with non-ASCII host labels into its ASCII form. ascii_authority splits off a
 * trailing numeric port, then passes each non-ASCII dot-separated label through punycode_encode
 * and prefixes it with "xn--". punycode_encode decodes the label's UTF-8 into code points, copies
 * the ASCII ones first, then appends the rest as variable-length deltas whose digit thresholds
 * follow an adaptive bias.
 */
#include "http/h2/punycode.h"

#include <cstdint>
#include <vector>

namespace http::h2 {
namespace {

// The Punycode bootstring parameters: base 36 digits, thresholds clamped to 1..26, and bias
// adaptation constants.
constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
// Deltas past this would overflow the 32-bit arithmetic of the algorithm.
constexpr std::uint64_t kMaxDelta = 0xffffffffu;

Error invalid_label(std::string_view label) { return Error::text("idna: invalid label " + quote(label)); }

bool decode_utf8(std::string_view s, std::vector<std::uint32_t>* out) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte or a longer lead gives 0
    // and fails. For 0xC3 0xA9: n = 2, cp = (0xC3 & 0x1f) << 6 | 0x29 = 0xE9.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    out->push_back(cp);
    i += n;
  }
  return true;
}

// The first delta is damped by 700 and later ones by 2, then scaled up by the number of code
// points handled so far.
std::uint32_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return static_cast<std::uint32_t>(k + (kBase - kTmin + 1) * delta / (delta + kSkew));
}

// 0..25 map to 'a'..'z' and 26..35 to '0'..'9'; for example, 27 gives '1'.
char digit(std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

Result<std::string> punycode_encode(std::string_view label) {
  std::vector<std::uint32_t> cps;
  if (!decode_utf8(label, &cps)) return invalid_label(label);
  std::string out;
  for (std::uint32_t c : cps)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  const std::size_t basic = out.size();
  std::size_t handled = basic;
  // The '-' delimiter is written only when there are ASCII code points before it.
  if (basic > 0) out.push_back('-');
  std::uint64_t n = kInitialN, delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < cps.size()) {
    // m is the smallest code point not yet handled, so code points are emitted in ascending order.
    std::uint64_t m = UINT64_MAX;
    for (std::uint32_t c : cps)
      if (c >= n && c < m) m = c;
    // Skips past every insertion position of the code points n..m-1, which need handled + 1
    // positions each.
    delta += (m - n) * (handled + 1);
    if (delta > kMaxDelta) return invalid_label(label);
    n = m;
    for (std::uint32_t c : cps) {
      if (c < n && ++delta > kMaxDelta) return invalid_label(label);
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        // The threshold for digit position k is clamped between kTmin and kTmax relative to bias.
        const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      // Only the first delta after the ASCII part is adapted with the stronger damping.
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

Result<std::string> ascii_authority(std::string_view authority) {
  bool ascii = true;
  for (char c : authority) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // A plain ASCII authority comes back unchanged, port included.
  if (ascii) return std::string(authority);
  // The port is what follows the last ":", when only digits follow it.
  std::string_view host = authority, port;
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view rest = authority.substr(colon + 1);
    bool digits = true;
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      host = authority.substr(0, colon);
      // port keeps its colon, so "bücher.de:8080" yields ":8080"; a trailing ":" alone also counts
      // as a port.
      port = authority.substr(colon);
    }
  }
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t dot = host.find('.', start);
    // An empty label, such as one after a trailing dot, counts as plain and is copied as is.
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool plain = true;
    for (char c : label) plain = plain && static_cast<unsigned char>(c) < 0x80;
    if (plain) {
      out.append(label);
    } else {
      Result<std::string> coded = punycode_encode(label);
      if (!coded) return coded.error();
      out += "xn--";
      out += *coded;
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  out.append(port);
  return out;
}

}  // namespace http::h2
