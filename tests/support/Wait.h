// Waiting for a condition while the event loop runs.
#pragma once

#include <functional>

namespace kolvtest {

// Runs the event loop until done() holds; false when ms passed first.
bool waitFor(const std::function<bool()> &done, int ms);

} // namespace kolvtest
