#include "pkg/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace rt {
namespace {

constexpr int kIoThreads = 2;

int WorkerThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n * 4, 8u, 32u));
}

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool{static_cast<size_t>(WorkerThreads())};
  std::vector<std::thread> threads;
  bool stopped = false;

  Runtime() {
    for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([this] { io.run(); });
  }
  void Stop() {
    if (stopped) return;
    stopped = true;
    guard.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    pool.stop();
    pool.join();
  }
};

std::once_flag g_once;
Runtime* g_rt = nullptr;

Runtime& Get() {
  std::call_once(g_once, [] { g_rt = new Runtime(); });
  return *g_rt;
}

}  // namespace

asio::io_context& Io() { return Get().io; }
asio::thread_pool& Workers() { return Get().pool; }
void Shutdown() {
  if (g_rt) g_rt->Stop();
}

}  // namespace rt
