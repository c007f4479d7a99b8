#include "core/util/clock.h"

namespace bramblet {

int64_t now_ms() {
  using namespace std::chrono;
  // A clock set before the epoch gives 0.
  int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace bramblet
