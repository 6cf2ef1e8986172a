#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace marquelle {

// Keeps an observer registered for as long as the caller holds the token.
using ObserverToken = std::shared_ptr<void>;

// The change observers of one model object. Observers are called on the thread that made the
// change, after it is visible to readers and outside the object's locks, so an observer may read
// the object (a Qt view model posts the news to its own thread).
//
// Concurrency: safe from any thread; observers_ is guarded by mutex_.
class ObserverList {
 public:
  [[nodiscard]] ObserverToken add(std::function<void()> observer) {
    auto holder = std::make_shared<std::function<void()>>(std::move(observer));
    std::lock_guard lock(mutex_);
    observers_.push_back(holder);
    return holder;
  }

  void notify() {
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
      for (const auto& weak : observers_) {
        if (auto strong = weak.lock()) {
          live.push_back(std::move(strong));
        }
      }
    }
    for (const auto& observer : live) {
      (*observer)();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<std::function<void()>>> observers_;  // guarded by mutex_
};

}  // namespace marquelle
