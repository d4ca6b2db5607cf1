// Waiting for a condition while the event loop runs.
#pragma once

#include <functional>

namespace kolvtest {

// A bound on waiting for what must come: it only tells "never" from a busy machine's "slow".
constexpr int kNeverMs = 120000;
// The same for what loads the kits' real models first.
constexpr int kNeverWithModelsMs = 180000;

// Runs the event loop until done() holds; false when ms passed first.
bool waitFor(const std::function<bool()> &done, int ms);

} // namespace kolvtest
