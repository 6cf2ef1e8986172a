#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/TempHome.h"

namespace marquelle {
class ServerComposition;
}

namespace marquelle::testing {

class WebSocketTestClient;

// The composed server with its HLS listener and a one-second 64x48 film, and one logged-in client
// that plays HLS sessions of it one after another, as a player app does over months: each session
// is started, its playlist and first segment fetched on one keep-alive connection that is then
// closed, and stopped. For the test and the benchmark of what sessions leave behind.
class HLSSessionCycle {
 public:
  HLSSessionCycle();
  ~HLSSessionCycle();

  struct Played {
    std::string error;  // empty when every step succeeded
  };
  // One whole session; what went wrong, if anything.
  Played playOne();
  // Waits, within the hang cap, until the registry holds no session; false when some remain.
  bool awaitNoSessions() const;
  // The same for the registry of any composed server.
  static bool awaitNoSessions(const ServerComposition& server);

  // This process's open descriptors.
  static int openDescriptors();
  // The descriptor count once it has not changed for half a second (the server closes a player's
  // connection a little after the player does), or the last one seen at the hang cap.
  static int steadyDescriptors();
  // The count once it has come down to `limit`, or the last one seen at the hang cap.
  static int descriptorsSettledAtMost(int limit);
  // Resident memory in MiB, after glibc has given back what it can.
  static double residentMiB();

 private:
  TempHome home_;
  std::uint16_t hlsPort_ = 0;
  std::unique_ptr<ServerComposition> server_;
  std::unique_ptr<WebSocketTestClient> client_;
};

}  // namespace marquelle::testing
