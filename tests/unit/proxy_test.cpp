#include "http/client/proxy.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace http {
namespace {

// Variables: list values handed out as the rule asks for them, with a count of every read.
struct Variables final : ProxyEnvironment {
  std::string https, http, no_proxy;
  bool cgi = false;
  int https_reads = 0, http_reads = 0, no_proxy_reads = 0, cgi_reads = 0;

  std::string https_list() override { return ++https_reads, https; }
  std::string http_list() override { return ++http_reads, http; }
  std::string no_proxy_list() override { return ++no_proxy_reads, no_proxy; }
  bool in_cgi() override { return ++cgi_reads, cgi; }
};

TEST(ProxyExclusion, FollowsTheRules) {
  struct Case {
    const char* target;
    const char* no_proxy;
    bool use;
    bool reads_list;  // whether the test gets as far as the exclusion list
  } cases[] = {
      {"example.com:80", "", true, true},
      // Direct whatever the list says, before it is read.
      {"localhost:80", "", false, false},
      {"127.0.0.2:80", "", false, false},
      {"127.255.0.1:443", "", false, false},
      {"[::1]:443", "", false, false},
      {"[::ffff:127.0.0.1]:80", "", false, false},
      {"[::ffff:7f00:1]:80", "", false, false},
      // A target that does not split into host and port.
      {"example.com", "", false, false},
      {"a:b:80", "", false, false},
      {"[::1]x:80", "", false, false},
      {"a]:80", "", false, false},
      // Only the exact name and loopback literals are caught without the list.
      {"LOCALHOST:80", "", true, true},
      {"LOCALHOST:80", "localhost", false, true},
      {"128.0.0.1:80", "", true, true},
      {"[::2]:80", "", true, true},
      {"127.0.0.01:80", "", false, false},  // the dialer's literal rule: a leading zero reads as decimal, so loopback
      // The wildcard is the whole value and nothing else.
      {"example.com:80", "*", false, true},
      {"example.com:80", " *", true, true},
      {"example.com:80", "*,x.y", true, true},
      // The three matching rules; ports ignored on both sides.
      {"b.c:80", "b.c", false, true},
      {"a.b.c:80", "b.c", false, true},
      {"ab.c:80", "b.c", true, true},
      {"b.c:80", ".b.c", false, true},
      {"a.b.c:80", ".b.c", false, true},
      {"ab.c:80", ".b.c", true, true},
      {"b.c:443", "b.c:8080", false, true},
      {"b.c:80", "c", false, true},
      {"b.c:80", "b", true, true},
      {"b.c:80", "a.b.c", true, true},
      // Entries cut at ",", trimmed of Unicode white space, lower-cased; empty ones skipped.
      {"b.c:443", "x.y, B.C ", false, true},
      {"b.c:80", "x.y,\u3000b.c\u00a0\t", false, true},
      {"b.c:80", ",, \n,b.c,", false, true},
      {"b.c:80", "x.y\u200bb.c", true, true},  // U+200B is not white space
      {"\u00e4b.c:80", "\u00c4B.C", false, true},
      // IPv6 hosts match only in brackets.
      {"[2001:db8::1]:80", "2001:db8::1", true, true},
      {"[2001:db8::1]:80", "[2001:db8::1]", false, true},
      {"[2001:db8::1]:80", "[2001:DB8::1]:443", false, true},
      {"10.1.2.3:80", "10.1.2.3", false, true},
      {"10.1.2.3:80", "10.0.0.0/8", true, true},  // no address ranges
  };
  for (const auto& c : cases) {
    Variables env;
    env.no_proxy = c.no_proxy;
    EXPECT_EQ(use_proxy(c.target, env), c.use) << c.target << " with NO_PROXY=" << c.no_proxy;
    EXPECT_EQ(env.no_proxy_reads, c.reads_list ? 1 : 0) << c.target;
  }
}

TEST(ProxyChoice, FollowsTheOrderOfTheRule) {
  struct Case {
    const char* url;
    const char* https;
    const char* http;
    const char* no_proxy;
    bool cgi;
    // The outcome: an error text, or the proxy's address text and canonical form (both empty: direct).
    const char* error;
    const char* proxy;
    const char* canonical;
    const char* key_target;  // the pool key's target address
  } cases[] = {
      // No variables: direct, the exclusion list and the CGI marker not read.
      {"http://example.com/", "", "", "", false, nullptr, "", "", "example.com:80"},
      {"https://example.com/", "", "", "", false, nullptr, "", "", "example.com:443"},
      // Each list for its scheme; a plain-HTTP target behind an http or https proxy has no key target.
      {"http://example.com/", "", "http://proxy:3128", "", false, nullptr, "http://proxy:3128", "proxy:3128", ""},
      {"https://example.com/", "http://tls-proxy:3129", "http://proxy:3128", "", false, nullptr,
       "http://tls-proxy:3129", "tls-proxy:3129", "example.com:443"},
      {"http://example.com/", "http://tls-proxy:3129", "", "", false, nullptr, "", "", "example.com:80"},
      // An https request with an empty HTTPS list takes the HTTP list.
      {"https://example.com/", "", "http://proxy:3128", "", false, nullptr, "http://proxy:3128", "proxy:3128",
       "example.com:443"},
      // A value without a scheme names an HTTP proxy; default ports by the proxy's scheme.
      {"http://example.com/", "", "proxy:3128", "", false, nullptr, "http://proxy:3128", "proxy:3128", ""},
      {"http://example.com/", "", "proxy", "", false, nullptr, "http://proxy", "proxy:80", ""},
      {"http://example.com/", "", "https://proxy", "", false, nullptr, "https://proxy", "proxy:443", ""},
      {"http://example.com/", "", "socks5://proxy", "", false, nullptr, "socks5://proxy", "proxy:1080",
       "example.com:80"},
      {"https://example.com/", "socks5://u:p@proxy:1081", "", "", false, nullptr, "socks5://u:p@proxy:1081",
       "proxy:1081", "example.com:443"},
      {"http://example.com/", "", "HTTP://u:@[::1]:3128/ignored", "", false, nullptr,
       "http://u:@[::1]:3128/ignored", "[::1]:3128", ""},
      // Another scheme that parses alone but not behind "http://" stays, with no default port.
      {"http://example.com/", "", "ftp:%zz", "", false, nullptr, "ftp:%zz", ":", "example.com:80"},
      // The CGI refusal: before the exclusion test, never for the HTTPS list.
      {"http://example.com/", "", "http://proxy:3128", "", true,
       "errand: refusing to use HTTP_PROXY value in CGI environment; see please.example/cgi-proxy"},
      {"http://example.com/", "", "http://proxy:3128", "*", true,
       "errand: refusing to use HTTP_PROXY value in CGI environment; see please.example/cgi-proxy"},
      {"http://localhost/", "", "http://proxy:3128", "", true,
       "errand: refusing to use HTTP_PROXY value in CGI environment; see please.example/cgi-proxy"},
      {"https://example.com/", "http://tls-proxy:3129", "http://proxy:3128", "", true, nullptr,
       "http://tls-proxy:3129", "tls-proxy:3129", "example.com:443"},
      {"http://example.com/", "", "", "", true, nullptr, "", "", "example.com:80"},
      // Excluded targets go direct, and the value is not parsed for them.
      {"http://example.com/", "", "http://proxy/%zz", "example.com", false, nullptr, "", "", "example.com:80"},
      {"http://127.0.0.1:8080/", "", "http://proxy/%zz", "", false, nullptr, "", "", "127.0.0.1:8080"},
      {"http://example.com/", "", "http://proxy:3128", "*", false, nullptr, "", "", "example.com:80"},
      // The request's port is checked for every request.
      {"http://example.com:8a/", "", "", "", false, "invalid URL port \"8a\""},
      {"http://example.com:8a/", "", "http://proxy:3128", "", true, "invalid URL port \"8a\""},
      {"http://a:b:80/", "", "", "", false, "invalid URL port \"b:80\""},
      {"http://[::2]:/", "", "", "", false, nullptr, "", "", "[::2]:80"},
      // The proxy's port.
      {"http://example.com/", "", "http://proxy:8a", "", false, "invalid proxy URL port \"8a\""},
      {"http://example.com/", "", ":x", "", false, "invalid proxy URL port \"x\""},
      // Values that parse neither way; no trimming, and the password hidden in both places.
      {"http://example.com/", "", "http://user:secret@proxy/%zz", "", false,
       "invalid proxy address \"http://user:***@proxy/%zz\": parse http://user:***@proxy/%zz: invalid URL escape "
       "\"%zz\""},
      {"http://example.com/", "", "http://user:se%zzcret@proxy", "", false,
       "invalid proxy address \"http://user:***@proxy\": parse http://user:***@proxy: invalid URL escape "
       "\"***\""},
      {"http://example.com/", "", " user:secret@proxy:1", "", false,
       "invalid proxy address \" user:***@proxy:1\": parse  user:***@proxy:1: first path segment in URL cannot "
       "contain colon"},
      {"http://example.com/", "", " proxy:3128", "", false,
       "invalid proxy address \" proxy:3128\": parse  proxy:3128: first path segment in URL cannot contain colon"},
      {"http://example.com/", "", "http://proxy:3128/%zz#secret", "", false,
       "invalid proxy address \"http://proxy:3128/%zz#secret\": parse http://proxy:3128/%zz: invalid URL escape "
       "\"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " HTTPS=" + c.https + " HTTP=" + c.http + " NO=" + c.no_proxy +
                 (c.cgi ? " CGI" : ""));
    Variables env;
    env.https = c.https;
    env.http = c.http;
    env.no_proxy = c.no_proxy;
    env.cgi = c.cgi;
    auto url = parse_url(c.url);
    ASSERT_TRUE(url) << url.error().message();
    auto chosen = choose_proxy(*url, env);
    if (c.error != nullptr) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().message();
    const ProxyAddress* proxy = chosen->has_value() ? &**chosen : nullptr;
    EXPECT_EQ(proxy ? proxy->url.text() : "", c.proxy);
    EXPECT_EQ(proxy ? proxy->canonical : "", c.canonical);
    PoolKey key = pool_key(proxy ? route_for(*url, proxy_hop(*proxy)) : route_for(*url));
    EXPECT_EQ(key.proxy, c.proxy);
    EXPECT_EQ(key.scheme, url->scheme);
    EXPECT_EQ(key.target, c.key_target);
    // Each list at most once per choice; the HTTPS list only for https; the CGI marker only with a
    // value from the HTTP list; the exclusion list only with a value.
    EXPECT_EQ(env.https_reads, url->scheme == "https" ? 1 : 0);
    EXPECT_EQ(env.cgi_reads, env.http_reads == 1 && !env.http.empty() ? 1 : 0);
    if (env.https.empty() && env.http.empty()) {
      EXPECT_EQ(env.no_proxy_reads, 0);
    }
  }
}

TEST(ProxyChoice, KeepsUserInformation) {
  Variables env;
  env.http = "http://us%40er:p%3Ass@proxy:3128";
  auto chosen = choose_proxy(*parse_url("http://example.com/"), env);
  ASSERT_TRUE(chosen && chosen->has_value());
  const Url& proxy = (*chosen)->url;
  EXPECT_TRUE(proxy.has_user);
  EXPECT_EQ(proxy.username, "us@er");
  EXPECT_EQ(proxy.password, "p:ss");
  EXPECT_EQ(proxy.hostname(), "proxy");
  EXPECT_EQ(proxy.port(), "3128");

  env.http = "http://user@proxy";
  chosen = choose_proxy(*parse_url("http://example.com/"), env);
  ASSERT_TRUE(chosen && chosen->has_value());
  EXPECT_TRUE((*chosen)->url.has_user);
  EXPECT_FALSE((*chosen)->url.password.has_value());
}

// ProcessEnvironment: a test with the proxy variables, in any letter case, taken out of the process
// environment and put back afterwards.
class ProcessEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      std::string upper = name;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      for (const char* ours : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "REQUEST_METHOD"})
        if (upper == ours) saved_.emplace_back(name, entry.substr(name.size() + 1));
    }
    for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
  }
  void TearDown() override {
    unset_all();
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset_all() {
    for (const std::string& name : set_) ::unsetenv(name.c_str());
    set_.clear();
  }
  void set(const char* name, const char* value) {
    ::setenv(name, value, 1);
    set_.emplace_back(name);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<std::string> set_;
};

TEST_F(ProcessEnvironment, FindsEachListUnderAnyCase) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;
    const char* https;
    const char* http;
    const char* no_proxy;
    bool cgi;
  } cases[] = {
      {{}, "", "", "", false},
      {{{"HTTPS_PROXY", "a"}}, "a", "", "", false},
      {{{"https_proxy", "a"}}, "a", "", "", false},
      {{{"Https_Proxy", "a"}}, "a", "", "", false},
      {{{"HTTPS_PROXY", ""}}, "", "", "", false},
      {{{"HTTP_PROXY", "b"}}, "", "b", "", false},
      {{{"Http_Proxy", "b"}}, "", "b", "", false},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "second"}}, "", "second", "", false},
      {{{"No_Proxy", " c "}}, "", "", " c ", false},  // as read: not trimmed
      {{{"no_proxy", "c"}}, "", "", "c", false},
      {{{"Request_Method", "GET"}}, "", "", "", true},
      {{{"REQUEST_METHOD", ""}}, "", "", "", false},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& [name, value] : c.variables) {
      set(name, value);
      names += std::string(name) + "=" + value + " ";
    }
    SystemProxyEnvironment env;
    EXPECT_EQ(env.https_list(), c.https) << names;
    EXPECT_EQ(env.http_list(), c.http) << names;
    EXPECT_EQ(env.no_proxy_list(), c.no_proxy) << names;
    EXPECT_EQ(env.in_cgi(), c.cgi) << names;
    unset_all();
  }
}

TEST_F(ProcessEnvironment, ReadsEachListOnceAndTheCgiMarkerEachTime) {
  SystemProxyEnvironment env;
  EXPECT_EQ(env.http_list(), "");
  set("HTTP_PROXY", "late");
  set("HTTPS_PROXY", "first-use");
  EXPECT_EQ(env.http_list(), "");  // filled at its first use and kept
  EXPECT_EQ(env.https_list(), "first-use");
  set("HTTPS_PROXY", "changed");
  EXPECT_EQ(env.https_list(), "first-use");

  EXPECT_FALSE(env.in_cgi());
  set("Request_Method", "GET");
  EXPECT_TRUE(env.in_cgi());
  set("Request_Method", "");
  EXPECT_FALSE(env.in_cgi());
}

}  // namespace
}  // namespace http
