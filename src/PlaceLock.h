#pragma once

#include "DfuDevice.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

// An advisory lock on the place a Velmora is plugged into, held by the
// updater that is updating the unit there, so that every other updater (a
// second window, a command-line run, a station, another user's or root's)
// shows that unit as busy and leaves it alone. It follows the place, not the
// device number, which changes each time the unit restarts in the other mode.
//
// The lock is a name in Linux's abstract socket namespace, bound by a socket
// this object owns: "@velmora-updater/bus-1-port-2.3" as ss and
// /proc/net/unix show it (a place whose ports are unknown shares
// "@velmora-updater/bus-1-port-unknown" with every other such place on its
// bus), named by the place alone, never by anything the device says about
// itself. One name per place for the whole machine (its network namespace),
// whoever runs the updater and whatever its environment says; nothing on
// disk, so nothing another user can make first or spoil. The name goes when
// the object goes, or when the process ends however it ends, so a crash
// leaves nothing held. The socket is close-on-exec, so a program the app
// starts while it holds the lock never keeps the unit locked after the app
// has gone.
//
// The holder also listens on a stream socket of the same name, so that
// whoever finds the place held can learn from the kernel which process, of
// which user, holds it; the lock itself is the datagram name alone.
class PlaceLock final
{
public:
    enum class State
    {
        Taken,  // this object holds the place until it is destroyed
        Held,   // another updater holds it (or something else has its name): leave the unit alone
        Unsafe, // no lock can be had at all, for a reason that is not another updater (no socket
                // can be made: too many open files, a sandbox without unix sockets); Reason()
                // says why. Nothing is known about the unit: the caller decides whether to go on.
    };

    // Takes the place's lock if no one holds it; never waits. An object that
    // is not Taken holds nothing.
    static PlaceLock TryTake (const DevicePlace& place);

    // The process holding a place, as the kernel tells it: its pid (0 when it
    // runs in a PID namespace this process cannot see into) and its uid.
    struct Holder final
    {
        pid_t pid = 0;
        uid_t uid = 0;

        // "process 4242 (VelmoraUpdater) of user alice, uid 1000": the
        // process's name and the user's where they can be read.
        std::string Describe() const;
    };

    // What a probe found.
    enum class Seen
    {
        Free,       // no PlaceLock anywhere holds the place
        Held,       // one does (or something else has its name)
        CannotTell, // the probe was refused (no socket, a sandbox that forbids the name): `reason` says why
    };
    struct Probed final
    {
        Seen seen = Seen::Free;
        std::optional<Holder> holder; // for Held, where the kernel says
        std::string reason;           // for CannotTell
    };

    // For a window that only shows which units are busy: whether a PlaceLock
    // anywhere holds the place, one of this process's own included, and who
    // holds it. It takes nothing, so it can never make an updater's TryTake
    // find the place held.
    static Probed Probe (const DevicePlace& place);

    PlaceLock (PlaceLock&& other) noexcept;
    PlaceLock& operator= (PlaceLock&& other) noexcept; // lets go of this object's own lock first
    PlaceLock (const PlaceLock&) = delete;
    PlaceLock& operator= (const PlaceLock&) = delete;
    ~PlaceLock();

    State GetState() const { return state; }
    // The lock's name as ss shows it ("@velmora-updater/bus-1-port-2.3"), for the log.
    const std::string& Path() const { return path; }
    // Why the place was not taken, in words; empty when it was.
    const std::string& Reason() const { return reason; }

private:
    class Answerer;

    PlaceLock (State, std::string path, std::string reason, int descriptor = -1);
    void LetGo();

    State state;
    std::string path;
    std::string reason;
    int descriptor;                     // the socket bound to the name while held; -1 when nothing is held
    std::unique_ptr<Answerer> answerer; // while held, where its stream name could be had
};
