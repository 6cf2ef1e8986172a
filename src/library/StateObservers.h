#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace marquelle {

// The observers of a published state. Each stays registered for as long as its caller holds the
// returned token.
//
// Concurrency: none of its own; the owner guards it with the mutex of the state it publishes, so
// that the observers taken by `live()` match the snapshot taken under the same lock.
template <typename State>
class StateObservers {
 public:
  using Observer = std::function<void(const State&)>;

  [[nodiscard]] std::shared_ptr<void> add(Observer observer) {
    auto holder = std::make_shared<Observer>(std::move(observer));
    observers_.push_back(holder);
    return holder;
  }

  // The observers still registered, to be called once the owner's lock is released.
  std::vector<std::shared_ptr<Observer>> live() {
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    std::vector<std::shared_ptr<Observer>> result;
    for (const auto& weak : observers_) {
      if (auto strong = weak.lock()) result.push_back(std::move(strong));
    }
    return result;
  }

 private:
  std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace marquelle
