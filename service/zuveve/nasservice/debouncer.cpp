/*
 * Each trigger restarts one timer, and the action goes to the worker pool once that timer runs out
 * undisturbed. Timer and generation change on the strand alone and need no lock, while cancelled
 * is read from other threads too and sits behind mu. Queued handlers share the State, which may
 * therefore outlive its Debouncer.
 */
#include "service/zuveve/nasservice/debouncer.h"

#include "pkg/runtime/runtime.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>

namespace nasservice {

namespace asio = boost::asio;

struct Debouncer::State : std::enable_shared_from_this<State> {
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(rt::Io())};
  asio::steady_timer timer{strand};  // touched on the strand only
  std::chrono::milliseconds quiet{0};
  std::function<void()> action;
  std::mutex mu;
  bool cancelled = false;
  unsigned generation = 0;  // a trigger after the timer fired starts a new quiet time

  bool Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }

  void Arm() {
    timer.expires_after(quiet);
    unsigned gen = ++generation;
    timer.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      // Re-arming cancels the old wait, but a handler already queued still arrives without an
      // error; its older generation gives it away.
      if (ec || gen != self->generation || self->Cancelled()) return;
      asio::post(rt::Workers(), [self] {
        // Checked again because Cancel may come while the job waits for a worker.
        if (!self->Cancelled()) self->action();
      });
    });
  }
};

Debouncer::Debouncer(std::chrono::milliseconds quiet, std::function<void()> action) : st_(std::make_shared<State>()) {
  st_->quiet = quiet;
  st_->action = std::move(action);
}

Debouncer::~Debouncer() { Cancel(); }

void Debouncer::Trigger() {
  if (st_->Cancelled()) return;
  asio::post(st_->strand, [st = st_] {
    if (!st->Cancelled()) st->Arm();
  });
}

void Debouncer::Cancel() {
  {
    std::lock_guard lock(st_->mu);
    if (st_->cancelled) return;
    st_->cancelled = true;
  }
  asio::post(st_->strand, [st = st_] { st->timer.cancel(); });
}

}  // namespace nasservice
