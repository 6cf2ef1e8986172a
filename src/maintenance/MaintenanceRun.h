#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace marquelle {

// One run of a maintenance job (a clean-up scan, a validation) on a thread of its own. The
// generation tells a cancelled run from a newer one that replaced it; `endedFuture` is ready once
// the run's thread is done with it.
struct MaintenanceRun {
  std::uint64_t generation = 0;
  std::stop_source stop;
  std::promise<void> ended;
  std::shared_future<void> endedFuture{ended.get_future().share()};
};

// The cleaner and the validator keep the same run bookkeeping: the current run (`active`), the
// thread of the last run (`thread`), both guarded by the owner's `mutex`.
//
//   std::lock_guard lock(controlMutex_);   // refusal checks, then:
//   return startMaintenanceRun(worker_, activeRun_, controlMutex_, ++generation_,
//                              [this](MaintenanceRun& run) { performScan(run); },
//                              [this](MaintenanceRun& run, const std::exception& e) { logFailure(run, e); });
//   ...
//   stopMaintenanceRun(worker_, activeRun_, controlMutex_);   // in the destructor

// Makes a new run the owner's current one and starts `body` for it on a new thread, which first
// waits for the owner's previous thread (a cancelled run may still be finishing). An exception
// escaping `body` goes to `failed`. Afterwards the run stops being the current one (unless a newer
// run took its place), `retired` (when given) runs on that thread, and the returned future becomes
// ready. Call with `mutex` held; the owner
// must outlive the thread (stopMaintenanceRun waits for it). Throws std::system_error when no
// thread can be started; nothing has changed then.
std::shared_future<void> startMaintenanceRun(std::thread& thread, std::shared_ptr<MaintenanceRun>& active,
                                             std::mutex& mutex, std::uint64_t generation,
                                             std::function<void(MaintenanceRun&)> body,
                                             std::function<void(MaintenanceRun&, const std::exception&)> failed,
                                             std::function<void()> retired = {});

// Asks the current run to stop and waits for the last thread. Call without `mutex` held.
void stopMaintenanceRun(std::thread& thread, std::shared_ptr<MaintenanceRun>& active, std::mutex& mutex);

}  // namespace marquelle
