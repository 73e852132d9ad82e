#include "copula.h"

#include <math.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

/*
 * A forked R process that computes for its parent has no reason to outlive
 * it: its result can only go to the parent. On Linux the kernel is asked to
 * kill the child when its parent ends (an error, an interrupt, SIGKILL or
 * the end of the session alike); if the parent ended before the request,
 * the child's parent is no longer `parent`, which `alive` reports so that
 * the child ends itself. Elsewhere only that report is made (R forks
 * nothing on Windows).
 */
void bindToParent(const int *parent, int *alive, const int *lengths, int *status)
{
    const long long expected[2] = {1, 1};
    *status = checkLengths(lengths, expected, 2);
    if (*status)
        return;
    if (*parent < 1) {
        *status = 1;
        return;
    }
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
#if defined(_WIN32)
    *alive = 1;
#else
    *alive = getppid() == (pid_t) *parent ? 1 : 0;
#endif
}

/*
 * What the system lets this process have: the physical memory of the
 * machine in bytes (NaN where it cannot say) and the soft limit of the
 * process's address space (infinite when there is none).
 */
void systemMemory(double *physical, double *addressSpace, const int *lengths, int *status)
{
    const long long expected[2] = {1, 1};
    *status = checkLengths(lengths, expected, 2);
    if (*status)
        return;
    *physical = NAN;
    *addressSpace = INFINITY;
#if !defined(_WIN32)
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        *physical = (double) pages * (double) pageSize;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        *addressSpace = (double) limit.rlim_cur;
#endif
}
