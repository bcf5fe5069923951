#pragma once

// Test programs and the launcher must run with umockdev's preload library in
// place before the first testbed is made.

namespace velmora::sim
{

// True when umockdev's preload library is loaded in this process. Decided from
// the environment, since umockdev's own check is only right once a testbed
// exists.
bool InUmockdevPreload();

// Re-executes the program under umockdev-wrapper unless the preload is already
// there; returns only in that case, with the process (and whatever it starts)
// in a network namespace of its own: a machine of its own for the app's update
// locks, which every simulated bus has at the same places. Call first thing in
// main(), before any thread starts.
void EnsureUmockdevPreload (int argc, char** argv);

} // namespace velmora::sim
