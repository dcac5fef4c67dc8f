#pragma once
// The lifetime of an object that posts calls to a loop for itself, from its own thread or any
// other: a call posted through it does nothing when it runs after the object's end, so that a
// late call never reaches an object that is gone.
//
//   class Owner {
//     ...
//     loop::Lifetime lifetime_;  // the last member: it ends first, unless end() is called earlier
//   };
//   lifetime_.post(loop_, [this] { ... });  // from any thread
//
// Thread rules: construct, end() and destroy on the owner's loop thread, where the posted calls
// run; post() and weak() on any thread while the owner lives. A Weak may be kept and used on any
// thread after the owner is gone; what alive() says holds for the owner only on its loop thread.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/loop/loop.h"

namespace velmo::loop {

class Lifetime {
public:
  // A look at the lifetime that may outlive its owner.
  class Weak {
  public:
    // Any thread: false once the owner ended.
    bool alive() const { return !ended_->load(std::memory_order_acquire); }
    // Any thread: fn runs on the loop's thread after the calls posted before it, unless the
    // owner has ended by then.
    void post(Loop& loop, std::function<void()> fn) const {
      loop.post([ended = ended_, fn = std::move(fn)] {
        if (!ended->load(std::memory_order_acquire)) fn();
      });
    }

  private:
    friend class Lifetime;
    explicit Weak(std::shared_ptr<const std::atomic<bool>> ended) : ended_(std::move(ended)) {}
    std::shared_ptr<const std::atomic<bool>> ended_;
  };

  Lifetime() = default;
  ~Lifetime() { end(); }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  // Owner's loop thread: from here on nothing posted through this lifetime runs.
  void end() { ended_->store(true, std::memory_order_release); }
  bool alive() const { return !ended_->load(std::memory_order_acquire); }

  Weak weak() const { return Weak(ended_); }
  void post(Loop& loop, std::function<void()> fn) const { weak().post(loop, std::move(fn)); }

private:
  const std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmo::loop
