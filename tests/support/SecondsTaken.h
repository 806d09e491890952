// How long one block of code took, for the tests that tell a call that returned at once from one
// that waited out a time-out; their bounds are generous, far from either.
#ifndef VANTREL_TESTS_SECONDS_TAKEN_H
#define VANTREL_TESTS_SECONDS_TAKEN_H

#include <chrono>

namespace Vantrel {
namespace TestSupport {

template <typename Action>
double secondsTaken(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace TestSupport
}  // namespace Vantrel

#endif
