// The daemon's threads: one Asio io_context for every socket and timer, run by
// a small fixed set of I/O threads, and one shared worker pool for everything
// that blocks (NAS calls, SQLite, process launches, tool runs).
//
// Both start on first use and live until Shutdown() (or process exit).
// Nothing that blocks may run on an I/O thread: hand it to the workers with
// OnWorker() from a coroutine, or Post() it from plain code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace rt {

namespace asio = boost::asio;

// The shared io_context (2 I/O threads).
asio::io_context& Io();
// The shared worker pool.
asio::thread_pool& Workers();

// Stops the io_context and the pool and joins their threads. Only for the
// very end of a process (tests may call it in a global tear-down).
void Shutdown();

// Runs fn() on the worker pool and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by fn is rethrown there.
template <typename F>
auto OnWorker(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // Hop to the pool, run, hop back.
  co_await asio::post(Workers(), asio::use_awaitable);
  std::exception_ptr err;
  if constexpr (std::is_void_v<R>) {
    try {
      fn();
    } catch (...) {
      err = std::current_exception();
    }
    co_await asio::post(ex, asio::use_awaitable);
    if (err) std::rethrow_exception(err);
    co_return;
  } else {
    std::optional<R> out;
    try {
      out.emplace(fn());
    } catch (...) {
      err = std::current_exception();
    }
    co_await asio::post(ex, asio::use_awaitable);
    if (err) std::rethrow_exception(err);
    co_return std::move(*out);
  }
}

}  // namespace rt
