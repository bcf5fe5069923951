// Writes when this process started (CLOCK_MONOTONIC, in nanoseconds) and
// its pid to a file, then becomes the given program: the pid and the start
// are then the program's own, wherever a launcher put it.
#include <cstdio>
#include <ctime>
#include <unistd.h>

int main (int argc, char** argv)
{
    timespec now{};
    clock_gettime (CLOCK_MONOTONIC, &now);
    if (argc < 3)
    {
        std::fputs ("usage: velmora_exec_stamp STAMP-FILE PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    if (FILE* stamp = std::fopen (argv[1], "w"))
    {
        std::fprintf (stamp, "%lld %d\n", static_cast<long long> (now.tv_sec) * 1000000000LL + now.tv_nsec,
                      static_cast<int> (getpid()));
        std::fclose (stamp);
    }
    execvp (argv[2], argv + 2);
    std::perror ("velmora_exec_stamp: exec");
    return 127;
}
