/*
 * Puts loopback TCP ports into one of two states: closed but kept from port 0 binds, or held by a
 * live listener. Both ways bind through the same address helper and ask the socket afterwards
 * which port the kernel gave it.
 */
#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

int ReservePort() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    throw std::runtime_error("cannot bind a loopback port");
  }
  const int port = PortOf(listener);
  a = Loopback(port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // One thread can play both sides, since the kernel completes the handshake from the listen queue
  // before accept is called.
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(client);
    ::close(listener);
    throw std::runtime_error("cannot connect to a loopback port");
  }
  int accepted = ::accept(listener, nullptr, nullptr);
  // The accepted side closes first, so the TIME_WAIT entry sits on the
  // server's address, where it keeps port 0 binds away.
  if (accepted >= 0) ::close(accepted);
  ::close(client);
  ::close(listener);
  return port;
}

PortHolder::PortHolder(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  // SO_REUSEADDR is not set here, so a port still in TIME_WAIT, such as one fresh from
  // ReservePort, cannot be held. Failure does not throw: held() is false and port() stays 0.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
    Release();
    return;
  }
  port_ = PortOf(fd_);
}

PortHolder::~PortHolder() { Release(); }

// A second call does nothing. port_ keeps its number, so port() still names the port after the
// release.
void PortHolder::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace support
