#pragma once

#include "DfuDevice.h"

#include <string>

// An advisory lock on the place a Velmora is plugged into, held by the
// updater that is updating the unit there, so that every other updater (a
// second window, a command-line run) shows that unit as busy and leaves it
// alone. It follows the place, not the device number, which changes each time
// the unit restarts in the other mode.
//
// The lock is a write lock on a file, owned by the open file description
// (Linux's OFD locks, which behave as flock's do): it goes when the object
// goes, or when the process ends however it ends, so a crash leaves nothing
// held. The descriptor is close-on-exec, so a program the app starts while it
// holds the lock never keeps the unit locked after the app has gone.
//
// One file per place, named by the place alone ("bus-1-port-2.3.lock"; a
// place whose ports are unknown shares "bus-1-port-unknown.lock" with every
// other such place on its bus), never by anything the device says about
// itself. The files live in $XDG_RUNTIME_DIR/velmora-updater/, or in
// /tmp/velmora-updater-<uid>/ when XDG_RUNTIME_DIR is unset or not an absolute
// path. That folder must be a real folder (not a symbolic link) owned by this
// user that no other user may write to; each file must be a plain file of this
// user's that no other user may open. The files are never removed: a lock is
// only worth anything while every updater opens the same file.
class PlaceLock final
{
public:
    enum class State
    {
        Taken,  // this object holds the place until it is destroyed
        Held,   // another updater holds it: that unit is being updated, leave it alone
        Unsafe, // the lock folder or file cannot be made or trusted; Reason() says why.
                // Nothing is known about the unit: the caller decides whether to go on.
    };

    // Takes the place's lock if no one holds it; never waits. An object that
    // is not Taken holds nothing.
    static PlaceLock TryTake (const DevicePlace& place);

    // For a window that only shows which units are busy: whether a PlaceLock
    // anywhere holds the place, one of this process's own included. It takes
    // nothing, so it can never make an updater's TryTake find the place held.
    // False when the folder cannot be trusted (TryTake says why).
    static bool IsHeldElsewhere (const DevicePlace& place);

    PlaceLock (PlaceLock&& other) noexcept;
    PlaceLock& operator= (PlaceLock&& other) noexcept; // lets go of this object's own lock first
    PlaceLock (const PlaceLock&) = delete;
    PlaceLock& operator= (const PlaceLock&) = delete;
    ~PlaceLock();

    State GetState() const { return state; }
    // The lock file, for the log.
    const std::string& Path() const { return path; }
    // Why the place was not taken, in words; empty when it was.
    const std::string& Reason() const { return reason; }

private:
    PlaceLock (State, std::string path, std::string reason, int descriptor = -1);
    void LetGo();

    State state;
    std::string path;
    std::string reason;
    int descriptor; // holds the lock while open; -1 when nothing is held
};
