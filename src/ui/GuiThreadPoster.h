#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <QObject>

namespace marquelle::ui {

// Hands work from any thread to a view model's own (GUI) thread: services call their observers on
// whatever thread changed them, and a view model changes its properties only on its own thread.
// Once the view model detaches (first thing in its destructor), posts from other threads are
// dropped, also one that is racing with the destruction; posts already queued are dropped by Qt
// with the object.
//
// Copy the poster into callbacks freely: copies share one target.
// Concurrency: post() is safe from any thread; detach() from the target's thread.
class GuiThreadPoster {
 public:
  explicit GuiThreadPoster(QObject* target) : shared_(std::make_shared<Shared>()) { shared_->target = target; }

  void post(std::function<void()> work) const {
    std::lock_guard lock(shared_->mutex);
    if (shared_->target == nullptr) return;
    QMetaObject::invokeMethod(shared_->target, std::move(work), Qt::QueuedConnection);
  }

  void detach() const {
    std::lock_guard lock(shared_->mutex);
    shared_->target = nullptr;
  }

 private:
  struct Shared {
    std::mutex mutex;
    QObject* target = nullptr;  // guarded by mutex
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace marquelle::ui
