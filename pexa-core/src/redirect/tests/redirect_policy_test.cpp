/*
 * Drives redirect chains through tables of cases and checks where each ends, why it stops and
 * whether credentials may still be sent. Two rule sets stand for two clients: one takes any target
 * and keeps its text, the other rewrites hosts and refuses loopback. Each case parses a first URL,
 * follows its locations in turn and then compares the chain's final state. The remaining tests
 * cover a first URL that was never parsed, the header and status predicates, and origins on their
 * own.
 */
#include "redirect/redirect_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pexa::redirect {
namespace {

// The daemon's client: any target, ten in a row, addresses as the client resolved them.
RedirectRules open_rules() { return {.max_redirects = 10, .host_form = HostForm::kVerbatim, .admit = {}}; }

// Node code's client: five in a row, hosts written lower-case, loopback targets refused by its own rule.
RedirectRules node_rules() {
  // The comparison is exact and works because the host has been lower-cased before the check runs:
  // "LocalHost" arrives as "localhost". An IPv6 host keeps its brackets, hence "[::1]".
  return {.max_redirects = 5, .host_form = HostForm::kCanonical, .admit = [](const Url& target) -> Status {
            for (const char* local : {"127.0.0.1", "localhost", "[::1]"})
              if (target.host == local) return err("host '" + target.host + "' refused");
            return {};
          }};
}

// Repeats one location so that only the count can stop the chain. "/n" leads to the same address
// each time, which also shows that a loop is ended by the bound alone.
std::vector<std::string> times(int n, const std::string& location) {
  return std::vector<std::string>(n, location);
}

TEST(RedirectPolicy, WhereAChainLeadsAndWhatCredentialsSurvive) {
  const std::string home = "https://api.example.org/v1/items";
  struct Case {
    std::string name;
    RedirectRules rules;
    std::string first;
    std::vector<std::string> locations;  // answered in turn; the last one may be refused
    // Empty when every location must be followed; otherwise only the last one is refused, and for
    // this reason.
    std::optional<Refusal::Kind> refused;
    std::string reason;  // of a refusal by the caller's own check
    // Compared as text and not as an origin, so it also shows whether the host was rewritten:
    // "API.Example.ORG" stays under the verbatim rules and becomes "api.example.org" under the
    // canonical ones.
    std::string at;      // current() after the chain
    bool credentials;
  };
  const Case cases[] = {
      // Same origin: credentials go on.
      {"relative path", open_rules(), home, {"/v2"}, {}, "", "https://api.example.org/v2", true},
      {"relative name", open_rules(), home, {"next"}, {}, "", "https://api.example.org/v1/next", true},
      {"relative up", open_rules(), home, {"../up"}, {}, "", "https://api.example.org/up", true},
      {"query only",
       open_rules(),
       home,
       {"?page=2"},
       {},
       "",
       "https://api.example.org/v1/items?page=2",
       true},
      {"absolute",
       open_rules(),
       home,
       {"https://api.example.org/v2?x=1"},
       {},
       "",
       "https://api.example.org/v2?x=1",
       true},
      {"default port spelled out",
       open_rules(),
       home,
       {"https://api.example.org:443/v2"},
       {},
       "",
       "https://api.example.org:443/v2",
       true},
      {"host in capitals, kept as the target gives it",
       open_rules(),
       home,
       {"HTTPS://API.Example.ORG/v2"},
       {},
       "",
       "https://API.Example.ORG/v2",
       true},
      {"host in capitals, canonical",
       node_rules(),
       home,
       {"HTTPS://API.Example.ORG/v2"},
       {},
       "",
       "https://api.example.org/v2",
       true},
      {"two hops at home", open_rules(), home, {"/a", "/b"}, {}, "", "https://api.example.org/b", true},
      // Another origin: credentials stop there and never come back.
      {"other host",
       open_rules(),
       home,
       {"https://cdn.example.net/f"},
       {},
       "",
       "https://cdn.example.net/f",
       false},
      {"parent domain", open_rules(), home, {"https://example.org/"}, {}, "", "https://example.org/", false},
      {"scheme-relative other host",
       open_rules(),
       home,
       {"//cdn.example.net/f"},
       {},
       "",
       "https://cdn.example.net/f",
       false},
      {"other port",
       open_rules(),
       home,
       {"https://api.example.org:8443/"},
       {},
       "",
       "https://api.example.org:8443/",
       false},
      {"https to http",
       open_rules(),
       home,
       {"http://api.example.org/v1/items"},
       {},
       "",
       "http://api.example.org/v1/items",
       false},
      {"http to https",
       open_rules(),
       "http://api.example.org/",
       {"https://api.example.org/"},
       {},
       "",
       "https://api.example.org/",
       false},
      {"other scheme, same port",
       node_rules(),
       "http://api.example.org:8080/",
       {"https://api.example.org:8080/"},
       {},
       "",
       "https://api.example.org:8080/",
       false},
      {"scheme the client does not speak",
       open_rules(),
       home,
       {"ftp://api.example.org/f"},
       {},
       "",
       "ftp://api.example.org/f",
       false},
      {"left and came back", open_rules(), home, {"https://cdn.example.net/f", home}, {}, "", home, false},
      {"left and came back, node",
       node_rules(),
       home,
       {"https://cdn.example.net/f", "HTTPS://API.example.org/v1/items"},
       {},
       "",
       home,
       false},
      // Locations that do not parse: the chain stays where it was.
      {"space in the host",
       open_rules(),
       home,
       {"http://exa mple.org/"},
       Refusal::kBadLocation,
       "",
       home,
       true},
      {"unclosed address", node_rules(), home, {"http://[::1"}, Refusal::kBadLocation, "", home, true},
      {"scheme without slashes", open_rules(), home, {"mailto:a@b"}, Refusal::kBadLocation, "", home, true},
      {"host and port without a scheme",
       open_rules(),
       home,
       {"localhost:8080/x"},
       Refusal::kBadLocation,
       "",
       home,
       true},
      {"no host", node_rules(), home, {"http://"}, Refusal::kBadLocation, "", home, true},
      {"port out of range",
       open_rules(),
       home,
       {"https://api.example.org:99999/"},
       Refusal::kBadLocation,
       "",
       home,
       true},
      {"bad after a hop away",
       open_rules(),
       home,
       {"https://cdn.example.net/f", "http://exa mple.org/"},
       Refusal::kBadLocation,
       "",
       "https://cdn.example.net/f",
       false},
      // Loopback: refused where the caller refuses it, followed (without credentials) where not.
      {"loopback address, node",
       node_rules(),
       home,
       {"http://127.0.0.1:50106/api/tool/x"},
       Refusal::kRefused,
       "host '127.0.0.1' refused",
       home,
       true},
      {"loopback name, node",
       node_rules(),
       home,
       {"http://LocalHost:50106/"},
       Refusal::kRefused,
       "host 'localhost' refused",
       home,
       true},
      {"loopback IPv6, node",
       node_rules(),
       home,
       {"http://[::1]:50106/"},
       Refusal::kRefused,
       "host '[::1]' refused",
       home,
       true},
      {"loopback, daemon",
       open_rules(),
       home,
       {"http://127.0.0.1:50106/api/tool/x"},
       {},
       "",
       "http://127.0.0.1:50106/api/tool/x",
       false},
      // The bound: a caller's own count of redirects in a row.
      {"node's five", node_rules(), home, times(5, "/n"), {}, "", "https://api.example.org/n", true},
      {"node's sixth", node_rules(), home, times(6, "/n"), Refusal::kTooMany, "", "https://api.example.org/n",
       true},
      {"daemon's ten", open_rules(), home, times(10, "/n"), {}, "", "https://api.example.org/n", true},
      {"daemon's eleventh", open_rules(), home, times(11, "/n"), Refusal::kTooMany, "",
       "https://api.example.org/n", true},
      {"none allowed",
       {.max_redirects = 0, .host_form = HostForm::kVerbatim, .admit = {}},
       home,
       {"/n"},
       Refusal::kTooMany,
       "",
       home,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed in the same host form the chain uses, as a client with these rules would do it.
    auto first = parse(c.first, c.rules.host_form);
    ASSERT_TRUE(first) << first.error();
    RedirectChain chain(std::move(first).value(), c.rules);
    Result<void, Refusal> last;
    for (std::size_t i = 0; i < c.locations.size(); ++i) {
      last = chain.follow(c.locations[i]);
      // An early refusal would leave the later locations answered from the wrong address, so it
      // ends the test at once.
      if (i + 1 < c.locations.size()) {
        ASSERT_TRUE(last) << c.locations[i] << ": " << last.error().reason;
      }
    }
    if (c.refused) {
      // The assertion guards the error() calls below, which need a failed result.
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().kind, *c.refused);
      // A bad Location's reason is the parser's; a caller's refusal comes back as it gave it.
      if (*c.refused == Refusal::kBadLocation) {
        // Only checked for presence, since the wording comes from libcurl and may differ between
        // its versions.
        EXPECT_FALSE(last.error().reason.empty());
      } else if (*c.refused == Refusal::kRefused) {
        EXPECT_EQ(last.error().reason, c.reason);
      }
    } else {
      EXPECT_TRUE(last) << last.error().reason;
    }
    // A refused step must leave the address alone. In "node's sixth" five hops reach "/n" and the
    // sixth is refused, so the chain is still there; in "bad after a hop away" it stays on the
    // other host.
    EXPECT_EQ(chain.current().text, c.at);
    // Checked after refusals as well: a refused loopback target has not been visited, so
    // credentials stay allowed at home, whereas a chain that had left before the refusal stays
    // without them.
    EXPECT_EQ(chain.keeps_credentials(), c.credentials);
    // Holds for the canonical rules too only because the first URLs in the table already have
    // lower-case hosts and a path. One written in capitals would come back rewritten.
    EXPECT_EQ(chain.first_text(), c.first);
  }
}

// The daemon's client hands on a URL that does not parse here, and its client says why; such a chain
// never sends credentials, wherever it leads.
TEST(RedirectPolicy, AnUnparsedFirstUrlNeverGetsCredentials) {
  // There is no handle, scheme, host or port, only text, so the first origin is empty. The
  // location has to be absolute, because a relative one such as "/v1" would have nothing to
  // resolve against.
  RedirectChain chain(Url{nullptr, "api.example.org/v1", "", "", ""}, open_rules());
  EXPECT_FALSE(chain.keeps_credentials());
  ASSERT_TRUE(chain.follow("https://api.example.org/v1"));
  EXPECT_EQ(chain.current().text, "https://api.example.org/v1");
  // The current URL now has a complete origin, but the first one still has none, and that is what
  // decides.
  EXPECT_FALSE(chain.keeps_credentials());
}

TEST(RedirectPolicy, CredentialHeaders) {
  for (const char* name :
       {"Authorization", "authorization", "COOKIE", "Proxy-Authorization", "WWW-Authenticate"})
    EXPECT_TRUE(is_credential_header(name)) << name;
  // Near misses: the whole name has to match, so a prefix as in "X-Authorization", a suffix as in
  // "Cookie2x" or an empty name does not count.
  for (const char* name : {"Accept", "Content-Type", "X-Authorization", "Cookie2x", "Set-Cookie", ""})
    EXPECT_FALSE(is_credential_header(name)) << name;
}

TEST(RedirectPolicy, RedirectStatuses) {
  for (long status : {301, 302, 303, 307, 308}) EXPECT_TRUE(is_redirect_status(status)) << status;
  // 300 and 304 to 306 lie in the 3xx range and are still not followed, so a range check from 300
  // to 399 would fail here.
  for (long status : {0, 200, 300, 304, 305, 306, 309, 400})
    EXPECT_FALSE(is_redirect_status(status)) << status;
}

TEST(RedirectPolicy, OriginsComparedForCredentials) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  // Scheme and host are lower-cased, path and query dropped, and a missing port filled in from the
  // scheme: 80 for http, 443 for https. Text that does not parse has no origin.
  const Case cases[] = {
      {"http://127.0.0.1:8080/a?b", "http://127.0.0.1:8080"},
      {"HTTP://Example.COM/x", "http://example.com:80"},
      {"https://example.com/", "https://example.com:443"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.want) << c.url;
  // The same host on two ports gives two origins, so credentials for one local service do not go
  // to another.
  EXPECT_NE(origin_of("http://127.0.0.1:1/"), origin_of("http://127.0.0.1:2/"));
  EXPECT_NE(origin_of("http://h/"), origin_of("https://h/"));
}

}  // namespace
}  // namespace pexa::redirect
