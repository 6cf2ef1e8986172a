#include "platform/CodeGeneration.h"

#include <cstdlib>

namespace marquelle {

const char* keepCodeGenerationOffDisk() {
  // Without overwrite: a value set by the user (or an earlier call) stays.
  ::setenv("ORC_CODE", "backup,emulate", 0);
  return std::getenv("ORC_CODE");
}

}  // namespace marquelle
