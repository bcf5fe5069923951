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
// there; returns only in that case. Call first thing in main().
void EnsureUmockdevPreload (int argc, char** argv);

} // namespace velmora::sim
