#pragma once

#include <exception>
#include <optional>
#include <type_traits>

namespace marquelle {

// Runs one store call whose failure the scanner passes over (a link that fails, a look-up that
// counts as "not found"): the store has logged the failure itself. True when the call succeeded.
template <typename Call>
bool passOverStoreFailure(Call&& call) {
  try {
    call();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A store look-up whose failure counts as "not found".
template <typename Call>
auto lookUpOrNothing(Call&& call) -> std::invoke_result_t<Call> {
  try {
    return call();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace marquelle
