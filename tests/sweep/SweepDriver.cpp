/*
 * Runs the chosen sweep cases in child processes of the same executable and gathers their results
 * into a report and an exit status. Case indices go down a pipe to each worker's standard input,
 * one at a time, and encoded results come back on its standard output. A single-threaded loop
 * alternates between handing out cases and polling for results until each chosen index has its
 * slot in the results filled. A worker that dies or overruns costs only the case it was running:
 * that case is recorded as failed, and a fresh process takes over the slot when cases remain.
 */
#include "SweepDriver.h"

#include "SweepProtocol.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
using Clock = std::chrono::steady_clock;

// A case takes at most the worst case of the update that meets the fault
// (160 s here), the person's wait for a late device (30 s) and the second
// update's limit (60 s); a worker still on one a minute after that is hung.
constexpr auto kCaseLimit = std::chrono::seconds (160 + 30 + 60 + 60);
// Also bounds how late an overdue case is noticed, since the time limit is only checked after a
// poll returns.
constexpr int kPollIntervalMs = 1000;
constexpr std::size_t kReadChunk = 1 << 16;
constexpr unsigned kProgressSteps = 20; // a progress line every 5 %
constexpr double kMsPerSecond = 1000.0;

std::string SelfPath()
{
    // The error_code overload keeps a failed lookup from throwing; the path is then empty, no
    // worker can be started, and the cases fail with that reason.
    std::error_code error;
    return std::filesystem::read_symlink ("/proc/self/exe", error).string();
}

// A slot for one process at a time. pid is -1 while no process occupies it, and the slot is reused
// with the same log when its process has ended.
struct Worker final
{
    std::string logPath; // its standard error
    pid_t pid = -1;
    int input = -1;   // its standard input: the cases it is given
    int records = -1; // its standard output: what became of them
    // Bytes read but not yet decoded, kept between reads because a record may arrive in pieces.
    std::string buffer;
    // Index into SweepCases() of the case in hand; empty means the worker is idle and can be given
    // another.
    std::optional<std::size_t> running;
    Clock::time_point since;
};

using Results = std::vector<std::optional<CaseResult>>; // by index into SweepCases()

// Expects a slot without a process. On failure the pipe ends are closed and pid is -1, so the slot
// can be tried again.
bool Spawn (Worker& worker, const std::string& self)
{
    // Close-on-exec keeps one worker's pipe ends from leaking into those spawned later. A leaked
    // copy of the input's write end would keep that worker from seeing end of file when the driver
    // closes its own. The dup2 actions below produce descriptors without the flag, so the worker
    // does keep its standard streams.
    int in[2], out[2];
    if (pipe2 (in, O_CLOEXEC) != 0)
        return false;
    if (pipe2 (out, O_CLOEXEC) != 0)
        return close (in[0]), close (in[1]), false;
    const int log = open (worker.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, out[1], STDOUT_FILENO);
    // If the log could not be opened, the worker shares the driver's standard error.
    if (log >= 0)
        posix_spawn_file_actions_adddup2 (&actions, log, STDERR_FILENO);
    char* argv[] = {const_cast<char*> (self.c_str()), const_cast<char*> ("--worker"), nullptr};
    const int spawned = posix_spawn (&worker.pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy (&actions);
    // The driver must drop the worker's ends: while it held the write end of the output pipe,
    // reading the records would never report end of file after the worker died.
    close (in[0]);
    close (out[1]);
    if (log >= 0)
        close (log);
    if (spawned != 0)
    {
        close (in[1]);
        close (out[0]);
        worker.pid = -1;
        return false;
    }
    worker.input = in[1];
    worker.records = out[0];
    // A fragment left by the slot's previous process must not be joined to the first record of the
    // new one.
    worker.buffer.clear();
    return true;
}

// Takes a status as waitpid fills it in; the exit code is meaningful only when no signal ended the
// process.
std::string HowItEnded (int status)
{
    if (WIFSIGNALED (status))
        return "was killed by signal " + std::to_string (WTERMSIG (status));
    return "exited with status " + std::to_string (WEXITSTATUS (status));
}

// Lets the worker go; a case it was running fails with `why`. Returns how
// the process ended.
int EndWorker (Worker& worker, const std::string& why, Results& results)
{
    // Closing the input is what tells an idle worker that no more cases come; it has to precede
    // waitpid, which blocks until the process is gone.
    close (worker.input);
    close (worker.records);
    int status = 0;
    waitpid (worker.pid, &status, 0);
    if (worker.running)
    {
        // The verdict defaults to Failed, so only the reason is filled in; times and log stay
        // empty.
        CaseResult failed;
        failed.failures = "the worker process " + (why.empty() ? HowItEnded (status) : why) +
                          " while it ran this case; its standard error is in " + worker.logPath + "\n";
        results[*worker.running] = failed;
    }
    worker.pid = -1;
    worker.running.reset();
    return status;
}

// Returns false without marking the case as running, so the caller can leave it in the queue for
// another worker. With SIGPIPE ignored, a dead reader shows up here as a failed write.
bool Assign (Worker& worker, std::size_t index)
{
    const std::string line = std::to_string (index) + "\n";
    if (write (worker.input, line.data(), line.size()) != static_cast<ssize_t> (line.size()))
        return false;
    worker.running = index;
    worker.since = Clock::now();
    return true;
}

// Reads what the worker wrote; false when it has ended.
bool Collect (Worker& worker, Results& results)
{
    char chunk[kReadChunk];
    const ssize_t n = read (worker.records, chunk, sizeof chunk);
    // An interrupted read counts as still alive and is retried after the next poll; end of file or
    // another error means the worker is finished.
    if (n <= 0)
        return n < 0 && errno == EINTR;
    worker.buffer.append (chunk, static_cast<std::size_t> (n));
    // One read can complete several records or none, so decoding goes on until no whole record is
    // left.
    while (auto record = DecodeRecord (worker.buffer))
    {
        results[record->index] = record->result;
        worker.running.reset();
    }
    return true;
}

// Owns the worker slots for one sweep. A case leaves the queue either with a result already stored
// or as some worker's running case, which ends in a record or in a failure from EndWorker; that is
// why Run terminates with no case lost.
class Pool final
{
public:
    Pool (unsigned count, const std::string& logDirectory)
        : self (SelfPath())
    {
        for (unsigned i = 1; i <= count; ++i)
        {
            Worker worker;
            worker.logPath = logDirectory + "/sweep-worker-" + std::to_string (i) + ".log";
            // Empties the log of an earlier sweep once, here, because Spawn appends: a replacement
            // worker must not erase what its predecessor wrote.
            std::ofstream truncate (worker.logPath);
            workers.push_back (worker);
        }
    }

    // The indices must be distinct and their results still empty, because completion is judged by
    // counting filled slots against the queue's initial length.
    void Run (std::deque<std::size_t> pending, Results& results)
    {
        const std::size_t total = pending.size();
        std::size_t reported = 0;
        while (Done (results) < total)
        {
            HandOut (pending, results);
            Wait (results);
            reported = Progress (Done (results), total, reported);
        }
        // A worker that fails once its cases are done (a sanitizer's report
        // at its exit, say) fails the sweep too.
        for (auto& worker : workers)
            if (worker.pid > 0)
                if (const int status = EndWorker (worker, "", results); status != 0)
                    endings += "a worker process " + HowItEnded (status) +
                               " after its last case; its standard error is in " + worker.logPath + "\n";
    }

    // What went wrong with the workers themselves, beyond their cases.
    const std::string& Endings() const { return endings; }

private:
    std::size_t Done (const Results& results) const
    {
        return static_cast<std::size_t> (
            std::count_if (results.begin(), results.end(), [] (const auto& r) { return r.has_value(); }));
    }

    void HandOut (std::deque<std::size_t>& pending, Results& results)
    {
        for (auto& worker : workers)
        {
            if (pending.empty())
                return;
            // Processes start lazily, so a sweep with fewer cases than slots does not start them
            // all. If the start fails, the case is failed rather than kept, or the loop could
            // retry it forever.
            if (worker.pid < 0 && !Spawn (worker, self))
            {
                CaseResult failed;
                failed.failures = "no worker process could be started for this case\n";
                results[pending.front()] = failed;
                pending.pop_front();
                continue;
            }
            if (worker.running)
                continue;
            // A case is taken off the queue only once it has been written. If the write fails, the
            // slot is freed and the case stays at the front.
            if (Assign (worker, pending.front()))
                pending.pop_front();
            else
                EndWorker (worker, "", results);
        }
    }

    void Wait (Results& results)
    {
        std::vector<pollfd> ready;
        // Runs parallel to the poll entries, so busy[i] is the owner of ready[i]. The pointers
        // hold because the vector of workers does not grow after construction.
        std::vector<Worker*> busy;
        for (auto& worker : workers)
            if (worker.pid > 0 && worker.running)
            {
                ready.push_back ({worker.records, POLLIN, 0});
                busy.push_back (&worker);
            }
        // After an interrupted poll the loop still runs: revents is still zero, so only the time
        // limits are checked.
        if (poll (ready.data(), ready.size(), kPollIntervalMs) < 0 && errno != EINTR)
            return;
        for (std::size_t i = 0; i < ready.size(); ++i)
        {
            Worker& worker = *busy[i];
            if (ready[i].revents != 0 && !Collect (worker, results))
                EndWorker (worker, "", results);
            else if (worker.running && Clock::now() - worker.since > kCaseLimit)
            {
                // Killing comes first because EndWorker waits for the process, and a hung one
                // might not leave when its input closes. The limit adds up to 310 s, counted from
                // the moment the case was handed over.
                kill (worker.pid, SIGKILL);
                EndWorker (worker,
                           "did not finish within " +
                               std::to_string (std::chrono::duration_cast<std::chrono::seconds> (kCaseLimit).count()) +
                               " s and was killed",
                           results);
            }
        }
    }

    static std::size_t Progress (std::size_t done, std::size_t total, std::size_t reported)
    {
        // With 200 cases the step is 10: going from 9 to 12 done prints a line and returns 12, and
        // the next comes at 20 or later. Below 20 cases the step is held at 1 to avoid dividing by
        // zero. The last case prints nothing, as the summary follows.
        const std::size_t step = std::max<std::size_t> (1, total / kProgressSteps);
        if (done < total && done / step > reported / step)
        {
            std::cout << "sweep: " << done << " of " << total << " cases done" << std::endl;
            return done;
        }
        return reported;
    }

    std::string self;
    std::vector<Worker> workers;
    std::string endings;
};

// The filters combine, and the result keeps the order of SweepCases(). With parts = 3, part 2
// takes strikes 1, 4, 7 and so on of each kind, so the parts together cover each case once. Both
// numbers must be at least 1, which main checks.
std::deque<std::size_t> Choose (const SweepOptions& options)
{
    std::deque<std::size_t> chosen;
    const auto& cases = SweepCases();
    for (std::size_t i = 0; i < cases.size(); ++i)
        if ((!options.sample || cases[i].sampled) &&
            (options.only.empty() || cases[i].name.find (options.only) != std::string::npos) &&
            cases[i].strike % options.parts == options.part - 1)
            chosen.push_back (i);
    return chosen;
}

// A row that is unrecoverable as expected counts as held too, so ran equals held plus failed, and
// unrecoverable is a subset of held.
struct Tally final
{
    std::size_t ran = 0, held = 0, failed = 0, unrecoverable = 0;
    std::chrono::milliseconds wall{0}, cpu{0}, longest{0};

    void Add (const CaseResult& r)
    {
        ++ran;
        held += r.verdict != Verdict::Failed;
        failed += r.verdict == Verdict::Failed;
        unrecoverable += r.verdict == Verdict::UnrecoverableAsExpected;
        wall += r.wall;
        cpu += r.cpu;
        longest = std::max (longest, r.wall);
    }
};

double Seconds (std::chrono::milliseconds ms) { return static_cast<double> (ms.count()) / kMsPerSecond; }

// The header and the rows repeat the same column widths and must be changed together. A kind
// appears only once a case was added to it, so the means never divide by zero.
void WriteKinds (std::ostream& out, const std::map<std::string, Tally>& byKind)
{
    out << "\nBy kind (seconds per case, measured in the worker):\n";
    out << std::left << std::setw (28) << "kind" << std::right << std::setw (7) << "cases" << std::setw (7) << "held"
        << std::setw (8) << "failed" << std::setw (11) << "mean wall" << std::setw (10) << "mean cpu" << std::setw (10)
        << "max wall"
        << "\n";
    for (const auto& [name, t] : byKind)
    {
        const auto n = static_cast<double> (t.ran);
        out << std::left << std::setw (28) << name << std::right << std::setw (7) << t.ran << std::setw (7) << t.held
            << std::setw (8) << t.failed << std::fixed << std::setprecision (2) << std::setw (11)
            << Seconds (t.wall) / n << std::setw (10) << Seconds (t.cpu) / n << std::setw (10) << Seconds (t.longest)
            << "\n";
    }
}

// Each chosen index must already have a result, as it does once Pool::Run has returned.
void WriteRows (std::ostream& out, const std::deque<std::size_t>& chosen, const Results& results, Verdict verdict)
{
    for (const auto index : chosen)
    {
        const auto& r = *results[index];
        if (r.verdict != verdict)
            continue;
        const auto& c = SweepCases()[index];
        out << "\n== " << c.name << "\n";
        if (verdict == Verdict::UnrecoverableAsExpected)
            out << "why: " << c.kind->unrecoverable << "\n";
        if (verdict == Verdict::Failed)
            out << "what failed:\n" << r.failures;
        if (verdict != Verdict::UnrecoverableAsExpected)
            out << "log:\n" << r.log;
    }
}

// The wall time is the sweep's elapsed time, while the CPU time is summed over cases that ran in
// parallel, so it can be the larger of the two. Both are rounded to whole seconds.
std::string Summary (const Tally& total, Clock::duration wall, unsigned workers)
{
    std::ostringstream text;
    text << total.ran << " cases ran, " << total.held << " held (" << total.unrecoverable
         << " of them unrecoverable as their rows say), " << total.failed << " failed; " << std::fixed
         << std::setprecision (0) << Seconds (std::chrono::duration_cast<std::chrono::milliseconds> (wall))
         << " s wall, " << Seconds (total.cpu) << " s CPU in the cases, " << workers << " workers";
    return text.str();
}
} // namespace

int RunSweep (const SweepOptions& options)
{
    // A worker that dies while it is handed a case must not take the driver
    // with it.
    std::signal (SIGPIPE, SIG_IGN);
    const auto chosen = Choose (options);
    if (options.list)
    {
        for (const auto index : chosen)
            std::cout << SweepCases()[index].name << "\n";
        return EXIT_SUCCESS;
    }
    const auto start = Clock::now();
    // Sized for the whole table, not just the choice, because workers report by table index; slots
    // of cases not chosen stay empty.
    Results results (SweepCases().size());
    // Made absolute first: a bare file name has an empty parent path, which would put the worker
    // logs in the root directory.
    const auto reportDirectory = std::filesystem::absolute (options.report).parent_path().string();
    Pool pool (options.workers, reportDirectory);
    pool.Run (chosen, results);
    const auto wall = Clock::now() - start;

    Tally total;
    std::map<std::string, Tally> byKind;
    for (const auto index : chosen)
    {
        total.Add (*results[index]);
        byKind[SweepCases()[index].kind->name].Add (*results[index]);
    }
    const std::string summary = Summary (total, wall, options.workers);
    std::ofstream report (options.report);
    report << "Recoverability sweep (" << (options.sample ? "the sample" : "every case");
    if (options.parts > 1)
        report << ", part " << options.part << " of " << options.parts;
    if (!options.only.empty())
        report << ", the cases named with \"" << options.only << "\"";
    report << "): " << summary << "\n";
    WriteKinds (report, byKind);
    if (!pool.Endings().empty())
        report << "\nWorker processes:\n" << pool.Endings();
    report << "\nFailing rows:\n";
    WriteRows (report, chosen, results, Verdict::Failed);
    report << "\nRows no press can repair, as the table says:\n";
    WriteRows (report, chosen, results, Verdict::UnrecoverableAsExpected);
    if (options.everyRow)
    {
        report << "\nRows that held:\n";
        WriteRows (report, chosen, results, Verdict::Held);
    }

    std::cout << "sweep: " << summary << "\n" << pool.Endings() << "sweep: report in " << options.report << std::endl;
    // A worker that ended badly after its last case fails the sweep even when every case held.
    return total.failed == 0 && total.ran == chosen.size() && pool.Endings().empty() ? EXIT_SUCCESS : EXIT_FAILURE;
}
