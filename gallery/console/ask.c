/* Runs tavrin on the Linux console and asks the console what the gallery's
 * other terminals are asked: mode 2027 before tavrin starts, the cursor
 * column during its pause.  The answers go to the first serial port, where
 * the host reads them, as lines "gallery mode_2027 PS" ("-" where no reply
 * came), "gallery column N" (0-based; absent where no report came) and, once
 * tavrin has ended and the cursor is hidden, "gallery done".
 *
 *     ask TAVRIN
 */
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int tty;

static void say(const char *text) {
    if (write(tty, text, strlen(text)) != (ssize_t)strlen(text)) {
        perror("ask: /dev/tty1");
        exit(1);
    }
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Sends REQUEST and reads the console's answers into ANSWER until a cursor
 * position report has come or SECONDS have passed.  The console types its
 * answers into its own input: echo is off meanwhile, and whatever comes late
 * is thrown away, so that none of it reaches the screen. */
static void ask(const char *request, double seconds, char *answer, size_t room) {
    struct termios saved, quiet;
    regex_t report;
    size_t got = 0;
    double deadline = now() + seconds;

    regcomp(&report, "\033\\[[0-9]+;[0-9]+R", REG_EXTENDED);
    tcgetattr(tty, &saved);
    quiet = saved;
    quiet.c_lflag &= ~(ICANON | ECHO);
    quiet.c_cc[VMIN] = 0;
    quiet.c_cc[VTIME] = 0;
    tcsetattr(tty, TCSANOW, &quiet);
    say(request);
    answer[0] = 0;
    while (regexec(&report, answer, 0, NULL, 0) != 0 && got + 1 < room) {
        double left = deadline - now();
        struct pollfd in = {tty, POLLIN, 0};
        ssize_t n;
        if (left <= 0)
            break;
        if (poll(&in, 1, (int)(left * 1000) + 1) <= 0)
            continue;
        n = read(tty, answer + got, room - 1 - got);
        if (n > 0)
            answer[got += n] = 0;
    }
    tcflush(tty, TCIFLUSH);
    tcsetattr(tty, TCSANOW, &saved);
    regfree(&report);
}

/* The first group of PATTERN in TEXT, into FOUND; 0 where it does not match. */
static int find(const char *pattern, const char *text, char *found, size_t room) {
    regex_t re;
    regmatch_t match[2];
    int ok;

    regcomp(&re, pattern, REG_EXTENDED);
    ok = regexec(&re, text, 2, match, 0) == 0;
    if (ok) {
        size_t length = match[1].rm_eo - match[1].rm_so;
        if (length >= room)
            length = room - 1;
        memcpy(found, text + match[1].rm_so, length);
        found[length] = 0;
    }
    regfree(&re);
    return ok;
}

int main(int argc, char **argv) {
    char answer[256], mode[16] = "-", column[16];
    const struct timespec half = {0, 500000000};
    FILE *host;
    pid_t probe;

    if (argc != 2) {
        fprintf(stderr, "usage: ask TAVRIN\n");
        return 2;
    }
    tty = open("/dev/tty1", O_RDWR | O_NOCTTY);
    host = fopen("/dev/ttyS0", "w");
    if (tty < 0 || !host) {
        perror("ask: /dev/tty1 or /dev/ttyS0");
        return 1;
    }

    /* A terminal that answers the mode request has answered it by the time
     * the position report, asked after it, comes back. */
    ask("\033[?2027$p\033[6n", 1, answer, sizeof answer);
    find("\033\\[\\?2027;([0-9]+)\\$y", answer, mode, sizeof mode);
    fprintf(host, "gallery mode_2027 %s\n", mode);
    fflush(host);
    /* The firmware's text is still on the screen, and a request the console
     * does not know may have left some of itself there too. */
    say("\033[H\033[2J");

    probe = fork();
    if (probe == 0) {
        dup2(tty, 0);
        dup2(tty, 1);
        execl(argv[1], argv[1], (char *)NULL);
        perror("ask: tavrin");
        _exit(127);
    }
    /* Half-way through the pause, as in the gallery's other terminals. */
    nanosleep(&half, NULL);
    ask("\033[6n", 5, answer, sizeof answer);
    if (find("\033\\[[0-9]+;([0-9]+)R", answer, column, sizeof column)) {
        fprintf(host, "gallery column %d\n", atoi(column) - 1);
        fflush(host);
    }
    waitpid(probe, NULL, 0);
    say("\033[?25l");
    fprintf(host, "gallery done\n");
    fflush(host);
    return 0;
}
