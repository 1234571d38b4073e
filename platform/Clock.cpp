/*
 * Gives the local time from the system, or from a function held in one shared slot; a guard fills
 * the slot and restores the previous one, so nested guards must end in reverse order.
 */
#include "platform/Clock.h"

#include <utility>

#include "platform/SystemParts.h"

namespace isotree {

namespace {
std::function<TLocalDateTime()>& Override() {
  static std::function<TLocalDateTime()> Reading;
  return Reading;
}
}  // namespace

TLocalDateTime Now() {
  if (Override()) return Override()();
  return sys::LocalNow();
}

TClockOverride::TClockOverride(std::function<TLocalDateTime()> Reading)
    : Previous(std::exchange(Override(), std::move(Reading))) {}

TClockOverride::~TClockOverride() {
  Override() = std::move(Previous);
}

}  // namespace isotree
