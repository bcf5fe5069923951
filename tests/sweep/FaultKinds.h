#pragma once

// Every fault the simulated Velmora can show, each at every point where it
// can strike, as cases of the recoverability sweep: one update meets the
// fault, then the person does what a person does and presses again.

#include "Velmora.h"

#include <functional>
#include <string>
#include <vector>

// What the person does between the failed update and the next press, beyond
// removing the fault's cause (Bus::ClearFaults). A Velmora still off the bus
// when the person looks (a second after the update ended, or after the wait
// its row asks for) is plugged in again.
enum class Remedy
{
    PressAgain,    // nothing more: the device is left where the fault put it
    Replug,        // pulls it out and plugs it in again, wherever it is
    WaitUntilBack, // waits until it is back on the bus by itself
};

// How the update that meets the fault ends.
enum class FirstPress
{
    Fails,     // no success reported
    Completes, // the update copes with it
};

using Fault = std::function<void (velmora::sim::VelmoraOptions&)>;

// One point where a fault strikes.
struct Strike final
{
    std::string label; // empty where the fault has one point only
    Fault apply;
    bool sampled = true; // part of the sample that `make check` runs
};

struct FaultKind final
{
    std::string name;
    std::vector<Strike> strikes;
    Remedy remedy = Remedy::PressAgain;
    FirstPress firstPress = FirstPress::Fails;
    // Why no press can repair what this fault leaves; empty: the next press
    // must.
    std::string unrecoverable = {};
};

struct SweepCase final
{
    std::string name; // the kind's name, then ':' and the strike's label where it has one
    const FaultKind* kind;
    Fault apply;
    bool sampled;
    std::size_t strike; // its place among its kind's strikes
};

// The one table of fault kinds: a new kind of fault is one entry in it.
const std::vector<FaultKind>& FaultKinds();

// Every kind at every strike, in an order that mixes the kinds, so that the
// workers wait on timeouts while others compute.
const std::vector<SweepCase>& SweepCases();
