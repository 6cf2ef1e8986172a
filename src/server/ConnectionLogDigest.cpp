/*
 * Keeps repeated connection events from filling the log: the first from an address is shown, the
 * rest are tallied until the interval ends. note() tries show() and falls back to count(); both
 * arm the timer if no interval is running. flush(), called by the timer or directly, takes the
 * tallies, writes the summaries and lets the next event start a new interval. The tallies and the
 * armed flag share one mutex, while the timer belongs to its strand.
 */
#include "server/ConnectionLogDigest.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

namespace marquelle {

namespace asio = boost::asio;

struct ConnectionLogDigest::Timer {
  explicit Timer(asio::any_io_executor executor) : timer(asio::make_strand(std::move(executor))) {}
  asio::steady_timer timer;
};

std::shared_ptr<ConnectionLogDigest> ConnectionLogDigest::make(AppLogger logger, asio::any_io_executor executor,
                                                               Options options) {
  return std::shared_ptr<ConnectionLogDigest>(
      new ConnectionLogDigest(std::move(logger), std::move(executor), options));
}

ConnectionLogDigest::ConnectionLogDigest(AppLogger logger, asio::any_io_executor executor, Options options)
    : logger_(std::move(logger)), options_(options), timer_(std::make_unique<Timer>(std::move(executor))) {}

ConnectionLogDigest::~ConnectionLogDigest() = default;

// Kinds are told apart by address, not by summary text, and flush() reads the text through the
// stored pointer, so a Kind must outlive the interval it is used in.
ConnectionLogDigest::Counts& ConnectionLogDigest::countsLocked(const Kind& kind) {
  for (Counts& counts : counts_) {
    if (counts.kind == &kind) return counts;
  }
  counts_.push_back(Counts{&kind, {}, 0});
  return counts_.back();
}

void ConnectionLogDigest::armLocked() {
  if (armed_) return;
  armed_ = true;
  // The timer is only touched on its strand: the interval may end while an event is noted.
  asio::dispatch(timer_->timer.get_executor(), [weak = weak_from_this(), interval = options_.interval] {
    auto self = weak.lock();
    if (!self) return;
    // Setting a new expiry cancels a wait left over from before a direct flush(); its handler gets
    // an error and returns, so the old interval cannot cut the new one short.
    self->timer_->timer.expires_after(interval);
    self->timer_->timer.async_wait([weak](const boost::system::error_code& error) {
      if (error) return;
      if (auto digest = weak.lock()) digest->flush();
    });
  });
}

bool ConnectionLogDigest::show(const Kind& kind, const std::string& address) {
  std::lock_guard lock(mutex_);
  armLocked();
  Counts& counts = countsLocked(kind);
  if (counts.perAddress.contains(address) || counts.perAddress.size() >= options_.maxAddresses) return false;
  // Starts at zero because the shown event is not part of the tally: five events through note()
  // leave 4 here, and the summary says 4 more.
  counts.perAddress.emplace(address, 0);
  return true;
}

void ConnectionLogDigest::count(const Kind& kind, const std::string& address) {
  std::lock_guard lock(mutex_);
  armLocked();
  Counts& counts = countsLocked(kind);
  if (auto found = counts.perAddress.find(address); found != counts.perAddress.end()) {
    ++found->second;
  } else {
    ++counts.others;
  }
}

bool ConnectionLogDigest::note(const Kind& kind, const std::string& address) {
  if (show(kind, address)) return true;
  count(kind, address);
  return false;
}

void ConnectionLogDigest::flush() {
  std::vector<Counts> ended;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and written after it, so logging does not hold up new events, which
    // go into the next interval.
    ended.swap(counts_);
    armed_ = false;
  }
  const double seconds = std::chrono::duration<double>(options_.interval).count();
  for (const Counts& counts : ended) {
    for (const auto& [address, count] : counts.perAddress) {
      if (count == 0) continue;
      logger_.notice(fmt::format("{} from {}: {} more in the last {:g} s, not logged one by one", counts.kind->summary,
                                 address, count, seconds));
    }
    if (counts.others > 0) {
      logger_.notice(fmt::format("{} from other addresses: {} in the last {:g} s, not logged one by one",
                                 counts.kind->summary, counts.others, seconds));
    }
  }
}

}  // namespace marquelle
