#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "logging/AppLogger.h"

namespace marquelle {

// What a listener writes about connections that do not prove themselves (refused, evicted,
// ended without logging in), summarised per address per interval, so a host that renews
// connections as fast as it can cannot fill the disk through the log: the first event of each
// kind from an address in an interval is logged in full, later ones of that interval are counted,
// and at its end one line per kind and address gives the count. At most `maxAddresses`
// addresses per kind are followed in an interval; the events of any others are counted together.
//
// Concurrency: one mutex over the counts; the interval's end is a timer on its own strand.
// Create with make(); the timer holds the digest weakly.
class ConnectionLogDigest : public std::enable_shared_from_this<ConnectionLogDigest> {
 public:
  struct Options {
    std::chrono::milliseconds interval = std::chrono::seconds(10);
    std::size_t maxAddresses = 8;
  };
  // One kind of event and how its summary names the events: "Connections rejected", say.
  struct Kind {
    std::string_view summary;
  };

  static std::shared_ptr<ConnectionLogDigest> make(AppLogger logger, boost::asio::any_io_executor executor,
                                                   Options options);
  static std::shared_ptr<ConnectionLogDigest> make(AppLogger logger, boost::asio::any_io_executor executor) {
    return make(std::move(logger), std::move(executor), Options{});
  }
  ~ConnectionLogDigest();

  // Whether this event is to be logged in full (the first of its kind from the address in this
  // interval). When it is not, it has been counted.
  bool note(const Kind& kind, const std::string& address);
  // Whether the address's next event of this kind is to be logged in full; marks it as shown. For
  // events whose lines are decided later: count() the ones not shown.
  bool show(const Kind& kind, const std::string& address);
  void count(const Kind& kind, const std::string& address);
  // Writes the counts of the interval so far and starts a new one.
  void flush();

 private:
  ConnectionLogDigest(AppLogger logger, boost::asio::any_io_executor executor, Options options);
  struct Counts {
    const Kind* kind = nullptr;
    // The addresses whose first event of the interval was shown, with the events counted since.
    std::map<std::string, std::size_t, std::less<>> perAddress;
    std::size_t others = 0;  // events of addresses beyond the limit
  };
  Counts& countsLocked(const Kind& kind);
  void armLocked();

  struct Timer;
  const AppLogger logger_;
  const Options options_;
  std::unique_ptr<Timer> timer_;
  std::mutex mutex_;
  std::vector<Counts> counts_;  // guarded by mutex_; one per kind, in the order first seen
  bool armed_ = false;          // guarded by mutex_
};

}  // namespace marquelle
