#pragma once
// Certificates: parsing the server's list, the trust verdict on a chain, and the host-name check with
// its texts.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/core/bytes.h"
#include "http/core/error.h"
#include "http/tls/crypto.h"

namespace http::tls {

// The verdict of the system's chain engine on a server's chain.
enum class ChainStatus : std::uint8_t {
  kTrusted,
  kExpired,    // the one fault is that some certificate is not valid now
  kUntrusted,  // any other fault or mix of faults
};

// ChainVerifier: builds and judges the chain of `leaf`, with `others` as intermediates it may use,
// and hands back the chain it built (leaf first) when it built one.
using ChainVerifier =
    std::function<ChainStatus(X509* leaf, std::span<X509* const> others, std::vector<X509Ptr>* chain)>;

inline constexpr std::string_view kExpiredText = "x509: certificate has expired or is not yet valid";
inline constexpr std::string_view kUnknownAuthorityText = "x509: certificate signed by unknown authority";

// parse_certificate: one DER certificate; on failure the error text is the parser's reason.
Result<X509Ptr> parse_certificate(ByteSpan der);

// check_host_name: empty when the leaf is valid for `host`, else the error with the failure's text.
Error check_host_name(X509* leaf, std::string_view host);

// verify_server_certificate: the chain verdict, then the name: empty when both pass, else the expired,
// unknown-authority or host-name error.
Error verify_server_certificate(const ChainVerifier& verify, X509* leaf, std::span<X509* const> others,
                                std::string_view host, std::vector<X509Ptr>* chain = nullptr);

}  // namespace http::tls
