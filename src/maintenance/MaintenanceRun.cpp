#include "maintenance/MaintenanceRun.h"

#include <stdexcept>

#include <system_error>

namespace marquelle {

std::shared_future<void> startMaintenanceRun(std::thread& thread, std::shared_ptr<MaintenanceRun>& active,
                                             std::mutex& mutex, std::uint64_t generation,
                                             std::function<void(MaintenanceRun&)> body,
                                             std::function<void(MaintenanceRun&, const std::exception&)> failed,
                                             std::function<void()> retired) {
  auto run = std::make_shared<MaintenanceRun>();
  run->generation = generation;
  // Held apart so that it goes back to `thread` when no new thread can be started.
  auto previous = std::make_shared<std::thread>(std::move(thread));
  try {
    thread = std::thread([run, &active, &mutex, body = std::move(body), failed = std::move(failed),
                          retired = std::move(retired), previous] {
      if (previous->joinable()) previous->join();
      try {
        body(*run);
      } catch (const std::exception& e) {
        failed(*run, e);
      } catch (...) {
        // Anything else escaping the body must not end the process either.
        failed(*run, std::runtime_error("unknown error"));
      }
      {
        std::lock_guard lock(mutex);
        if (active == run) active.reset();
      }
      if (retired) retired();
      run->ended.set_value();
    });
  } catch (const std::system_error&) {
    thread = std::move(*previous);
    throw;
  }
  // The thread cannot retire the run before this: that takes `mutex`, which the caller holds.
  active = run;
  return run->endedFuture;
}

void stopMaintenanceRun(std::thread& thread, std::shared_ptr<MaintenanceRun>& active, std::mutex& mutex) {
  std::thread last;
  {
    std::lock_guard lock(mutex);
    if (active) active->stop.request_stop();
    last = std::move(thread);
  }
  if (last.joinable()) last.join();
}

}  // namespace marquelle
