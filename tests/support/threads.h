// Making the process unable to start threads for a while, as it is at its
// thread limit (RLIMIT_NPROC, a pids cgroup) or out of address space: while
// a NoNewThreads lives, every new thread asks for a stack larger than any
// address space, so std::thread throws std::system_error. Threads that
// already run are not touched. Independent of the user the tests run as.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <stdexcept>

namespace support {

class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_attr_t a;
    if (::pthread_getattr_default_np(&a) != 0) throw std::runtime_error("no default thread attributes");
    ::pthread_attr_getstacksize(&a, &old_);
    ::pthread_attr_setstacksize(&a, std::size_t{1} << 46);
    const int rc = ::pthread_setattr_default_np(&a);
    ::pthread_attr_destroy(&a);
    if (rc != 0) throw std::runtime_error("cannot set the default thread attributes");
  }
  ~NoNewThreads() {
    pthread_attr_t a;
    if (::pthread_getattr_default_np(&a) != 0) return;
    ::pthread_attr_setstacksize(&a, old_);
    ::pthread_setattr_default_np(&a);
    ::pthread_attr_destroy(&a);
  }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  std::size_t old_ = 0;
};

}  // namespace support
