/*
 * Chooses at run time between the Avahi advertiser and a null pointer, by one environment
 * variable.
 */
#include "server/ServiceAdvertiser.h"

#include <cstdlib>

namespace marquelle {

std::shared_ptr<ServiceAdvertiser> makeAvahiServiceAdvertiser();  // ServiceAdvertiser+Avahi.cpp

bool isLoopbackOnly() {
  const char* loopbackOnly = std::getenv("MARQUELLE_LOOPBACK_ONLY");
  // Exactly "1" counts; unset, "0" or "true" all mean false.
  return loopbackOnly != nullptr && std::string_view(loopbackOnly) == "1";
}

std::shared_ptr<ServiceAdvertiser> makeServiceAdvertiser() {
  if (isLoopbackOnly()) {
    return nullptr;
  }
  return makeAvahiServiceAdvertiser();
}

}  // namespace marquelle
