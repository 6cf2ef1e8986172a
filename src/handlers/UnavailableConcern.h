#pragma once

#include "handlers/HandlerConcern.h"
#include "logging/AppLogger.h"

namespace marquelle {

// The request kinds whose service this server does not run yet, and the retired kinds (resume,
// seek). Each is still answered, never dropped: with its kind's response carrying the text a client
// gets when that service is missing. A concern that brings a service registers after this one and
// so replaces its answer for that kind.
class UnavailableConcern : public HandlerConcern {
 public:
  void registerHandlers(RequestHandlerRegistry& registry) override;

 private:
  AppLogger logger_{"ServerMessageHandlers"};
};

}  // namespace marquelle
