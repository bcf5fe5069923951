#include "ProcessEnd.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

void ProcessEnd::Now (int status)
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush (nullptr);
    ::_exit (status);
}
