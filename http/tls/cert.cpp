/*
 * Checks that a server certificate names the host being fetched, once a caller-supplied chain
 * verifier has accepted it. names_of collects the subject-alternative DNS names and IP addresses,
 * plus the last common name. check_host_name compares an IP literal as 16 bytes against the IP
 * names. Any other host is compared label by label against the DNS names, or against the common
 * name only when the alternative-name extension is absent. Failure texts list the names the
 * certificate does carry, with addresses printed by ip_text.
 */
#include "http/tls/cert.h"

#include <cstdio>
#include <optional>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "http/core/ascii.h"
#include "http/core/authority.h"

namespace http::tls {
namespace {

// Splits on every dot and keeps empty labels: "a..b" gives "a", "", "b", and "" gives one empty
// label.
std::vector<std::string_view> split_labels(std::string_view s) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    labels.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// matches: a DNS name or common name (already lower-cased) against the wanted host (lower-cased).
bool matches(std::string_view pattern, std::string_view host) {
  // One trailing dot on either side is ignored, so "example.com." matches "example.com".
  if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (pattern.empty() || host.empty()) return false;
  std::vector<std::string_view> p = split_labels(pattern), h = split_labels(host);
  if (p.size() != h.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (i == 0 && p[i] == "*") continue;
    if (p[i] != h[i]) return false;
  }
  return true;
}

// Both forms of an address as 16 bytes, so that an IPv4 address equals its IPv4-mapped IPv6 form.
Bytes as16(ByteSpan ip) {
  if (ip.size() == 16) return Bytes(ip.begin(), ip.end());
  Bytes out(10, 0);
  out.push_back(0xff);
  out.push_back(0xff);
  out.insert(out.end(), ip.begin(), ip.end());
  return out;
}

std::string ip_text(ByteSpan ip) {
  Bytes v = as16(ip);
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped &= v[i] == 0;
  mapped &= v[10] == 0xff && v[11] == 0xff;
  char buf[64];
  if (ip.size() == 4 || mapped) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v[12], v[13], v[14], v[15]);
    return buf;
  }
  // RFC 5952: the longest run of two or more zero groups becomes "::", the first one on a tie.
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (v[2 * i] << 8) | v[2 * i + 1];
  // best_len starts at 1 and is replaced only by a strictly longer run, so a single zero group
  // stays "0" and the first of two equal runs wins: 2001:db8:0:0:1:0:0:1 prints as
  // 2001:db8::1:0:0:1.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon is added right after "::", which already separates the groups.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

struct Names {
  bool has_san = false;
  std::vector<std::string> dns;
  std::vector<Bytes> ips;
  std::optional<std::string> common_name;
};

Names names_of(X509* cert) {
  Names n;
  // has_san follows whether the extension exists, not what it holds, so an extension with no DNS
  // names still rules out the common name.
  n.has_san = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      n.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_STRING* s = g->d.iPAddress;
      const std::uint8_t* p = ASN1_STRING_get0_data(s);
      int len = ASN1_STRING_length(s);
      // IP entries of any other length are dropped.
      if (len == 4 || len == 16) n.ips.emplace_back(p, p + len);
    }
  }
  GENERAL_NAMES_free(gens);
  X509_NAME* subject = X509_get_subject_name(cert);
  // When the subject holds several common names, the last one counts.
  int at = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
    at = i;
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (len >= 0) n.common_name = std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
  }
  // Clears whatever the lookups above left on OpenSSL's error queue for this thread.
  ERR_clear_error();
  return n;
}

Error host_name_error(std::string text) { return Error::leaf(Code::kTls, std::move(text)); }

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// not_valid_for: the certificate names `list` (addresses or DNS names), and `wanted` is none of them.
Error not_valid_for(const std::vector<std::string>& list, const std::string& wanted) {
  return host_name_error("x509: certificate is valid for " + join(list) + ", not " + wanted);
}

}  // namespace

Result<X509Ptr> parse_certificate(ByteSpan der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return Error::text(libcrypto_reason());
  // d2i_X509 moves p past what it parsed, so any bytes left after the certificate make parsing
  // fail.
  if (p != der.data() + der.size()) return Error::text("trailing data");
  return cert;
}

Error check_host_name(X509* leaf, std::string_view host) {
  Names names = names_of(leaf);
  std::string_view candidate = host;
  // Brackets are dropped only around at least one character, so "[::1]" is tried as ::1 but "[]"
  // is left as it is.
  if (candidate.size() >= 3 && candidate.front() == '[' && candidate.back() == ']')
    candidate = candidate.substr(1, candidate.size() - 2);
  // A literal with a zone is no address a certificate can name: it is matched as a name.
  if (std::optional<IpLiteral> ip = parse_ip(candidate)) {
    const Bytes want(ip->bytes.begin(), ip->bytes.end());
    for (const Bytes& have : names.ips)
      if (as16(have) == want) return {};
    std::string wanted(candidate);
    if (names.ips.empty())
      return host_name_error("x509: cannot validate certificate for " + wanted + " because it doesn't contain any IP SANs");
    std::vector<std::string> list;
    for (const Bytes& have : names.ips) list.push_back(ip_text(have));
    return not_valid_for(list, wanted);
  }
  // The whole `host`, not the bracket-stripped candidate, is lower-cased here, and so is each
  // certificate name before matching.
  std::string lowered = to_lower(host);
  std::vector<std::string> list;
  if (names.has_san) {
    for (const std::string& dns : names.dns)
      if (matches(to_lower(dns), lowered)) return {};
    list = names.dns;
  } else if (names.common_name) {
    if (matches(to_lower(*names.common_name), lowered)) return {};
    // An empty common name is not listed, so the text falls back to "not valid for any names".
    if (!names.common_name->empty()) list.push_back(*names.common_name);
  }
  std::string wanted(host);
  if (list.empty()) return host_name_error("x509: certificate is not valid for any names, but wanted to match " + wanted);
  return not_valid_for(list, wanted);
}

Error verify_server_certificate(const ChainVerifier& verify, X509* leaf, std::span<X509* const> others,
                                std::string_view host, std::vector<X509Ptr>* chain) {
  std::vector<X509Ptr> built;
  // The host name is checked only after the chain is trusted, and *chain is set only when both
  // checks pass.
  switch (verify(leaf, others, &built)) {
    case ChainStatus::kTrusted: break;
    case ChainStatus::kExpired: return Error::leaf(Code::kTls, std::string(kExpiredText));
    case ChainStatus::kUntrusted: return Error::leaf(Code::kTls, std::string(kUnknownAuthorityText));
  }
  if (Error e = check_host_name(leaf, host)) return e;
  if (chain) *chain = std::move(built);
  return {};
}

}  // namespace http::tls
