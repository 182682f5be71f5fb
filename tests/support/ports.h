// Loopback ports for servers that a test must name a port to (a daemon's
// settings). Servers that can listen on port 0 and report theirs should do
// that instead.
#pragma once

namespace support {

// A TCP port on 127.0.0.1 that the kernel will not hand to anyone binding
// port 0 for about a minute, yet a server that sets SO_REUSEADDR (ours do)
// can listen on at once. The port is made so by one connection accepted and
// closed on it, which leaves it in TIME_WAIT: unlike a port bound and
// released, nothing else can win it between this call and the server's.
int ReservePort();

// A listening loopback socket on `port` (0: one of the kernel's choice),
// held the way another program would hold it until released: binding the
// port fails, and a connection is accepted by the kernel but never
// answered.
class PortHolder {
 public:
  explicit PortHolder(int port = 0);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  int port() const { return port_; }
  bool held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace support
