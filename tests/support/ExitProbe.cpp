// exit-probe: a library a test preloads into the processes it starts
// (LD_PRELOAD), to see how each one ends. When a process's end runs the
// libraries' destructors, as exit() and a return from main() do, after the
// program's own static destructors, it appends "PID THREADS" to the file
// EXIT_PROBE_RECORD names: the process's id and how many threads it still
// had then. A process that ends with _exit(), or is killed, writes nothing.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
constexpr const char* kRecordVariable = "EXIT_PROBE_RECORD";
constexpr const char* kThreadsFolder = "/proc/self/task";

int Threads()
{
    DIR* tasks = ::opendir (kThreadsFolder);
    if (tasks == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir (tasks))
        count += entry->d_name[0] != '.';
    ::closedir (tasks);
    return count;
}

__attribute__ ((destructor)) void RecordTheEnd()
{
    const char* record = std::getenv (kRecordVariable);
    if (record == nullptr)
        return;
    const int file = ::open (record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0)
        return;
    char line[64];
    const int length = std::snprintf (line, sizeof (line), "%d %d\n", static_cast<int> (::getpid()), Threads());
    if (length > 0) [[maybe_unused]]
        const auto written = ::write (file, line, static_cast<size_t> (length));
    ::close (file);
}
} // namespace
