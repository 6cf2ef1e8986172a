#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace marquelle::ui {

// The firewall self-check as the status model drives it: started once per port, stopped when a
// newer check replaces it. The callback delivers a warning text, or nothing to clear it, on the
// check's own thread; the model moves it to the GUI thread.
class FirewallCheck {
 public:
  using WarningCallback = std::function<void(std::optional<std::string>)>;
  virtual ~FirewallCheck() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// Makes the check for a port. The application installs the network layer's diagnostic here.
using FirewallCheckFactory =
    std::function<std::shared_ptr<FirewallCheck>(std::uint16_t port, FirewallCheck::WarningCallback onWarningChanged)>;

}  // namespace marquelle::ui
