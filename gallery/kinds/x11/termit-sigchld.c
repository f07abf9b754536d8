// Loaded into termit with LD_PRELOAD: keeps SIGCHLD at its default where
// termit asks for it to be ignored, as termit 3.2 does.  With SIGCHLD
// ignored, children that end are reaped at once, so GTK's image loader,
// which waits for a child of its own, fails with ECHILD, and GTK aborts on
// the first icon it draws.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>

sighandler_t signal(int number, sighandler_t handler) {
    static sighandler_t (*next)(int, sighandler_t);
    if (!next)
        next = (sighandler_t(*)(int, sighandler_t))dlsym(RTLD_NEXT, "signal");
    return next(number, number == SIGCHLD && handler == SIG_IGN ? SIG_DFL : handler);
}
