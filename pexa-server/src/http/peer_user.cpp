#include "http/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/files.hpp"

namespace pexa::http {

namespace {

// One netlink socket per thread, opened on first use and kept: a lookup is then one send and one
// receive. -errno when it cannot be opened.
int diag_socket() {
  struct Holder {
    int fd = -1;
    int error = 0;
    Holder() {
      fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (fd < 0) {
        error = errno;
        return;
      }
      timeval tv{1, 0};  // the kernel answers at once; never hang a connection on it
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Holder() {
      if (fd >= 0) ::close(fd);
    }
  };
  thread_local Holder holder;
  return holder.fd >= 0 ? holder.fd : -holder.error;
}

// Fills the address and port fields of `id` for one side; false for a family other than IPv4/IPv6.
bool put_address(const sockaddr_storage& a, __be16& port, __be32 (&addr)[4]) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    port = in.sin_port;
    addr[0] = in.sin_addr.s_addr;
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    port = in6.sin6_port;
    std::memcpy(addr, &in6.sin6_addr, sizeof addr);
    return true;
  }
  return false;
}

std::atomic<bool> g_warned{false};

void warn_once(const std::string& why) {
  if (!g_warned.exchange(true))
    spdlog::warn(
        "peer check: the owner of a connection's other end cannot be looked up ({}); connections are served "
        "without the check",
        why);
}

}  // namespace

Result<std::optional<SocketOwner>> tcp_socket_owner(const sockaddr_storage& local,
                                                    const sockaddr_storage& remote) {
  if (local.ss_family != remote.ss_family) return err("the two addresses are of different families");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  thread_local std::uint32_t sequence = 0;
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, no dump
  request.header.nlmsg_seq = ++sequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  inet_diag_sockid& id = request.body.id;
  if (!put_address(local, id.idiag_sport, id.idiag_src) || !put_address(remote, id.idiag_dport, id.idiag_dst))
    return err("not an IPv4 or IPv6 address");
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int fd = diag_socket();
  if (fd < 0) return err("netlink socket diagnostics: " + files::os_error(-fd));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return err("netlink socket diagnostics: " + files::os_error(errno));

  alignas(nlmsghdr) char answer[8192];
  while (true) {
    ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return err("netlink socket diagnostics: " + files::os_error(got < 0 ? errno : EPROTO));
    int left = static_cast<int>(got);
    for (auto* m = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_seq != request.header.nlmsg_seq) continue;  // the rest of an earlier exchange
      if (m->nlmsg_type == NLMSG_ERROR) {
        int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
        if (error == ENOENT) return std::optional<SocketOwner>();
        return err("netlink socket diagnostics: " + files::os_error(error));
      }
      if (m->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
        // The lookup falls back to a listener on the local address: that is not the socket asked for.
        if (found->id.idiag_dport != id.idiag_dport) return std::optional<SocketOwner>();
        return std::optional<SocketOwner>(SocketOwner{found->idiag_uid, found->idiag_inode != 0});
      }
    }
  }
}

bool peer_is_own_user(const sockaddr_storage& self, const sockaddr_storage& peer) {
  auto owner = tcp_socket_owner(peer, self);
  if (!owner) {
    warn_once(owner.error());
    return true;
  }
  if (*owner) return (*owner)->held && ((*owner)->uid == ::geteuid() || (*owner)->uid == 0);
  // No such socket: it was closed meanwhile, or the diagnostics do not see this kind of socket
  // (the kernel's answer is the same). This side of the connection tells which.
  auto own = tcp_socket_owner(self, peer);
  if (own && *own) return false;
  warn_once(own ? "the kernel finds neither end of a loopback connection" : own.error());
  return true;
}

}  // namespace pexa::http
