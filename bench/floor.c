/* The floor for tavrin's start-up: its seven writes and its pause in plain C,
 * with nothing before main but what a static C program has.  bench/timing
 * builds it static and times it beside tavrin. */
#include <string.h>
#include <time.h>
#include <unistd.h>

#define S "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x8C\xBE"

static const char *const drawn[] = {
    "(a) " S S S ":OK\n",
    "(b) " S "\b\b" S "\b\b" S ":NG\n",
    "(c) " S "\b" S "\b" S ":NG\n",
    "(d) " S "\b\b\b\b\b" S "\b\b\b\b\b" S ":OK\n",
    "------ When sleep 1 second after three tavrin are drawn ------\n",
    "(x) " S S S,
};
static const char closing[] = "\b\b\b\b\b: NG ???\n";

static void put(const char *text, size_t length) {
    (void)!write(STDOUT_FILENO, text, length);
}

int main(void) {
    for (size_t i = 0; i < sizeof drawn / sizeof *drawn; i++)
        put(drawn[i], strlen(drawn[i]));
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, NULL))
        ;
    put(closing, sizeof closing - 1);
    return 0;
}
