// The daemon's threads: one Asio io_context for every socket and timer, run by
// a small fixed set of I/O threads, and one shared worker pool for everything
// that blocks (NAS calls, SQLite, process launches, tool runs).
//
// Both start on first use and live until Shutdown() (or process exit).
// Nothing that blocks may run on an I/O thread: hand it to the workers with
// OnWorker() from a coroutine, or Post() it from plain code.
#pragma once

#include <boost/asio/async_result.hpp>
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

namespace detail {

// Runs `work` on the pool, then hands the completion to the awaiting
// coroutine's own executor. (A plain co_await post(Workers()) would not do:
// Asio dispatches its completion back to the coroutine's executor, so the
// work would run on an I/O thread.)
struct PoolInitiation {
  template <typename Handler, typename Work>
  void operator()(Handler&& handler, Work work) const {
    asio::post(Workers(), [h = std::forward<Handler>(handler), work]() mutable {
      work();
      asio::post(std::move(h));
    });
  }
};

}  // namespace detail

// Runs fn() on the worker pool and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by fn is rethrown there.
//
// GCC 12.2 destroys a lambda (or any brace-initialised temporary) twice when
// it is created inside a co_await expression. A lambda that captures by
// reference only is harmless; one that captures values must be named first:
//   auto job = [req = std::move(req)] { ... };
//   auto out = co_await rt::OnWorker(std::move(job));
//
// GCC 12 destroys a temporary that spans a co_await twice: do not write the
// lambda inside the co_await expression when it owns anything with a
// destructor. Name it first and move it in:
//   auto job = [s = std::move(text)] { ... };
//   co_await rt::OnWorker(std::move(job));
template <typename F>
auto OnWorker(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::exception_ptr err;
  if constexpr (std::is_void_v<R>) {
    auto work = [&fn, &err] {
      try {
        fn();
      } catch (...) {
        err = std::current_exception();
      }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(detail::PoolInitiation{}, asio::use_awaitable,
                                                                          work);
    if (err) std::rethrow_exception(err);
    co_return;
  } else {
    std::optional<R> out;
    auto work = [&fn, &err, &out] {
      try {
        out.emplace(fn());
      } catch (...) {
        err = std::current_exception();
      }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(detail::PoolInitiation{}, asio::use_awaitable,
                                                                          work);
    if (err) std::rethrow_exception(err);
    co_return std::move(*out);
  }
}

}  // namespace rt
