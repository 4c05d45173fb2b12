#include "http/peer_user.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "http/server.hpp"
#include "live_server.hpp"
#include "other_user.hpp"
#include "raw_client.hpp"

namespace pexa::http {
namespace {

using pexa::testing::kNeedsRoot;
using pexa::testing::kNobody;

// A listener on a free loopback port; accept() hands out the server side of each connection.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

sockaddr_storage local_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

sockaddr_storage remote_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// Whether the diagnostics answer here at all (some sandboxes have no netlink socket diagnostics).
std::optional<std::string> lookup_unavailable(int fd) {
  auto r = tcp_socket_owner(local_of(fd), remote_of(fd));
  if (!r) return r.error();
  return std::nullopt;
}

TEST(PeerUser, TheLookupFindsBothEndsOfALoopbackPairOfThisUser) {
  Listener l;
  pexa::testing::RawSocket client(l.port());
  ASSERT_TRUE(client.ok());
  int served = l.accept();
  ASSERT_GE(served, 0);
  if (auto why = lookup_unavailable(served)) {
    ::close(served);
    GTEST_SKIP() << "no socket diagnostics here: " << *why;
  }
  for (int fd : {client.fd(), served}) {
    auto owner = tcp_socket_owner(local_of(fd), remote_of(fd));
    ASSERT_TRUE(owner) << owner.error();
    ASSERT_TRUE(owner->has_value());
    EXPECT_EQ((*owner)->uid, ::geteuid());
    EXPECT_TRUE((*owner)->held);
  }
  EXPECT_TRUE(peer_is_own_user(local_of(served), remote_of(served)));

  // Pairs that do not exist: a port nothing uses, and the listener's own address, where the kernel
  // would fall back to the listening socket.
  sockaddr_storage a = local_of(client.fd()), b = remote_of(client.fd());
  reinterpret_cast<sockaddr_in&>(a).sin_port = htons(1);
  sockaddr_storage listener = remote_of(client.fd()), elsewhere = local_of(client.fd());
  reinterpret_cast<sockaddr_in&>(elsewhere).sin_port = htons(1);
  for (auto [local, remote] : {std::pair{a, b}, std::pair{listener, elsewhere}}) {
    auto none = tcp_socket_owner(local, remote);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
  }
  ::close(served);
}

TEST(PeerUser, AConnectionWhoseOtherEndWasClosedIsNotServed) {
  Listener l;
  int served = -1;
  {
    pexa::testing::RawSocket client(l.port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    served = l.accept();
    ASSERT_GE(served, 0);
    if (auto why = lookup_unavailable(served)) {
      ::close(served);
      GTEST_SKIP() << "no socket diagnostics here: " << *why;
    }
  }
  // Once the client's close has arrived (the request before it), no process holds that end: its owner
  // reads as root in TIME_WAIT, so only a held socket counts.
  pollfd p{served, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_FALSE(peer_is_own_user(local_of(served), remote_of(served)));
  ::close(served);
}

TEST(PeerUser, ASocketOfAnotherUserIsRefused) {
  if (!pexa::testing::can_run_as_nobody()) GTEST_SKIP() << kNeedsRoot;
  Listener l;
  pexa::testing::NobodysConnection nobody(l.port());
  ASSERT_TRUE(nobody.connected());
  int served = l.accept();
  ASSERT_GE(served, 0);
  if (auto why = lookup_unavailable(served)) {
    ::close(served);
    GTEST_SKIP() << "no socket diagnostics here: " << *why;
  }
  auto owner = tcp_socket_owner(remote_of(served), local_of(served));
  ASSERT_TRUE(owner) << owner.error();
  ASSERT_TRUE(owner->has_value());
  EXPECT_EQ((*owner)->uid, kNobody);
  EXPECT_FALSE(peer_is_own_user(local_of(served), remote_of(served)));
  ::close(served);
}

// The server asks once per connection: another user's requests get 403 and a close, and no handler
// runs for them; this user's are served as before.
TEST(PeerUser, TheServerAnswersAnotherUserForbiddenPeerWithoutRunningAnything) {
  if (!pexa::testing::can_run_as_nobody()) GTEST_SKIP() << kNeedsRoot;
  std::atomic<int> handled{0};
  Router r;
  r.route("GET,POST", "/x", [&](Request&) {
    ++handled;
    return text(Status::ok, "served");
  });
  ServerOptions options;
  options.admit_peer = peer_is_own_user;
  pexa::testing::LiveServer s(std::move(r), std::move(options));
  {
    Listener probe;
    pexa::testing::RawSocket c(probe.port());
    int fd = probe.accept();
    auto why = lookup_unavailable(fd);
    ::close(fd);
    if (why) GTEST_SKIP() << "no socket diagnostics here: " << *why;
  }

  EXPECT_EQ(pexa::testing::request(s.port(), "GET", "/x").body(), "served");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  auto answers = pexa::testing::exchange_as_nobody(
      s.port(), {"GET /x HTTP/1.1\r\n" + host + "\r\nGET /x HTTP/1.1\r\n" + host + "\r\n",
                 "POST /x HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n"});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << a;
    EXPECT_NE(a.find("Connection: close\r\n"), std::string::npos) << a;
    EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), R"({"error":"forbidden peer"})") << a;
    EXPECT_EQ(a.find("served"), std::string::npos) << "one answer per connection: " << a;
  }
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(pexa::testing::request(s.port(), "GET", "/x").body(), "served");
}

}  // namespace
}  // namespace pexa::http
