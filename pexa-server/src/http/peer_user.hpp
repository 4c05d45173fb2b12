// Who holds the other end of a TCP connection on this machine, as the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) tell it: the owner /proc/net/tcp shows. The daemon serves only
// processes of its own user (or root); another local user could otherwise read the agent token and
// act with the daemon user's rights.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

#include "common/result.hpp"

namespace pexa::http {

struct SocketOwner {
  uid_t uid = 0;
  // False for a socket that no process holds any more (closed, or in TIME_WAIT, where the kernel
  // reports uid 0): its uid says nothing about who sent on it.
  bool held = false;
};

// The owner of the TCP socket whose own address is `local` and whose peer is `remote` (IPv4 or
// IPv6). nullopt when there is no such socket; an error when the diagnostics cannot answer (no
// netlink socket diagnostics in this kernel or sandbox).
Result<std::optional<SocketOwner>> tcp_socket_owner(const sockaddr_storage& local,
                                                    const sockaddr_storage& remote);

// Whether a connection accepted on a loopback listener, with its own address `local` and its peer's
// `peer`, may be served: the socket at its other end is held by a process of this process's user or
// of root. A connection whose other end no process holds any more is not. Where the diagnostics cannot
// tell, one warning is logged (once per process) and the connection is admitted.
bool peer_is_own_user(const sockaddr_storage& local, const sockaddr_storage& peer);

}  // namespace pexa::http
