// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
/* A line host polling many terminals, as cheaply as a host can: one thread,
 * one epoll set over all the lines, "$NOP" to each every interval, the
 * terminals' turns spread evenly over it. Each "$OK" answers the oldest
 * "$NOP" outstanding on its line; a "$NOP" still unanswered a second after
 * the last one was sent counts as unanswered. Its own CPU time is measured
 * so that whoever reads the round trips can keep it apart. It wakes to send
 * once a tick (1 ms unless --tick-us), sending what fell due in it: a wake
 * for every request cost it tens of µs each, more than the terminals' work.
 * Between two sends of a tick it reads the answers already there, so that an
 * answer is timed when it came, not after the rest of the tick's sends.
 *
 * Usage: poll_load [--interval-ms N] [--seconds S] [--tick-us N] < TARGETS
 * TARGETS: one a line, a device path (the host's end of a terminal's line)
 * or a URL tcp://, socket:// or rfc2217://127.0.0.1:PORT (bytes other than
 * "$OK", such as a server's telnet options, are passed over).
 * Prints one line: targets= sent= answered= unanswered= median_us= p99_us=
 * max_us= cpu_s= wall_s= */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kOutstanding = 32 }; /* 3.2 s of requests at 100 ms: more is a line that stopped answering */

struct Target {
    int fd;
    unsigned char window[3];
    int64_t sent[kOutstanding]; /* the outstanding "$NOP"s' send times, oldest at head */
    int head, count;
};

struct Answers {
    float *us;
    int64_t count;
};

static int64_t nowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int openTarget(const char *target)
{
    const char *schemes[] = {"tcp://", "socket://", "rfc2217://"};
    for (size_t i = 0; i < sizeof schemes / sizeof *schemes; ++i) {
        size_t length = strlen(schemes[i]);
        if (strncmp(target, schemes[i], length) != 0)
            continue;
        const char *colon = strrchr(target + length, ':');
        if (!colon)
            return -1;
        char host[64];
        snprintf(host, sizeof host, "%.*s", (int)(colon - target - length), target + length);
        struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(colon + 1))};
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        if (fd < 0 || inet_pton(AF_INET, host, &addr.sin_addr) != 1
            || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return fd;
    }
    return open(target, O_RDWR | O_NOCTTY | O_NONBLOCK);
}

/* Reads what the ready lines sent, each "$OK" timed at its read; false on
 * an error of epoll itself. */
static bool takeAnswers(int epoll, struct Target *targets, const struct timespec *timeout, struct Answers *answers)
{
    struct epoll_event events[256];
    unsigned char buf[4096];
    int ready = epoll_pwait2(epoll, events, sizeof events / sizeof *events, timeout, NULL);
    if (ready < 0)
        return errno == EINTR;
    for (int i = 0; i < ready; ++i) {
        struct Target *t = &targets[events[i].data.u64];
        ssize_t got = read(t->fd, buf, sizeof buf);
        const int64_t at = nowNs();
        if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                epoll_ctl(epoll, EPOLL_CTL_DEL, t->fd, NULL); /* gone: its requests stay unanswered */
            }
            continue;
        }
        for (ssize_t j = 0; j < got; ++j) {
            t->window[0] = t->window[1];
            t->window[1] = t->window[2];
            t->window[2] = buf[j];
            if (memcmp(t->window, "$OK", 3) != 0 || t->count == 0)
                continue;
            answers->us[answers->count++] = (float)((double)(at - t->sent[t->head]) / 1000.0);
            t->head = (t->head + 1) % kOutstanding;
            --t->count;
        }
    }
    return true;
}

static int byTime(const void *a, const void *b)
{
    float x = *(const float *)a, y = *(const float *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    double intervalMs = 100, seconds = 20, tickUs = 1000;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--interval-ms") == 0 && i + 1 < argc)
            intervalMs = atof(argv[++i]);
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (strcmp(argv[i], "--tick-us") == 0 && i + 1 < argc)
            tickUs = atof(argv[++i]);
        else {
            fprintf(stderr, "usage: poll_load [--interval-ms N] [--seconds S] [--tick-us N] < TARGETS\n");
            return 2;
        }
    }
    if (intervalMs <= 0 || seconds <= 0 || tickUs < 0) {
        fprintf(stderr, "poll_load: the interval and the seconds must be above 0, the tick not below\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    size_t n = 0, capacity = 64;
    struct Target *targets = calloc(capacity, sizeof *targets);
    int epoll = epoll_create1(0);
    char line[4096];
    while (targets && fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        if (!*line)
            continue;
        if (n == capacity && !(targets = realloc(targets, (capacity *= 2) * sizeof *targets)))
            break;
        memset(&targets[n], 0, sizeof targets[n]);
        targets[n].fd = openTarget(line);
        struct epoll_event e = {.events = EPOLLIN, .data.u64 = n};
        if (targets[n].fd < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, targets[n].fd, &e) != 0) {
            fprintf(stderr, "poll_load: %s: %s\n", line, strerror(errno));
            return 1;
        }
        ++n;
    }
    if (!targets || n == 0) {
        fprintf(stderr, "poll_load: no targets\n");
        return 2;
    }

    const int64_t interval = (int64_t)(intervalMs * 1e6), tick = (int64_t)(tickUs * 1e3);
    const int64_t rounds = (int64_t)(seconds * 1e9 / (double)interval);
    const int64_t requests = rounds * (int64_t)n;
    float *us = malloc((size_t)requests * sizeof *us);
    if (!us)
        return 1;
    struct Answers answers = {us, 0};
    int64_t unanswered = 0, sent = 0;
    const struct timespec noWait = {0, 0};

    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    /* Whatever a server says on connecting (telnet options) is read before the first turn. */
    const int64_t start = nowNs() + 200000000;
    const int64_t last = start + (requests - 1) / (int64_t)n * interval + (int64_t)(n - 1) * interval / (int64_t)n;
    const int64_t end = last + 1000000000;
    for (;;) {
        int64_t now = nowNs();
        bool firstOfBeat = true;
        while (sent < requests) {
            int64_t k = sent % (int64_t)n;
            int64_t due = start + sent / (int64_t)n * interval + k * interval / (int64_t)n;
            if (due > now)
                break;
            struct Target *t = &targets[k];
            if (t->count == kOutstanding) {
                ++unanswered;
                t->head = (t->head + 1) % kOutstanding;
                --t->count;
            }
            /* Answers that came during the turns before this one are read
             * first: timed after all of a beat's sends, each would carry the
             * load's own cost of sending (tens of µs a write on a terminal). */
            if (!firstOfBeat && !takeAnswers(epoll, targets, &noWait, &answers))
                return 1;
            firstOfBeat = false;
            now = nowNs();
            if (write(t->fd, "$NOP", 4) == 4) {
                t->sent[(t->head + t->count) % kOutstanding] = now;
                ++t->count;
            } else {
                ++unanswered;
            }
            ++sent;
        }
        if (now >= end || (sent == requests && answers.count + unanswered == requests))
            break;
        int64_t wake = end;
        if (sent < requests) {
            int64_t k = sent % (int64_t)n;
            wake = start + sent / (int64_t)n * interval + k * interval / (int64_t)n;
            if (tick > 0)
                wake = start + (wake - start + tick - 1) / tick * tick; /* on the tick's beat */
        }
        struct timespec timeout = {(wake - now) / 1000000000, (wake - now) % 1000000000};
        if (!takeAnswers(epoll, targets, &timeout, &answers))
            return 1;
    }
    getrusage(RUSAGE_SELF, &after);
    for (size_t k = 0; k < n; ++k)
        unanswered += targets[k].count;

    const int64_t answered = answers.count;
    qsort(us, (size_t)answered, sizeof *us, byTime);
    double cpu =
        (double)(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_stime.tv_sec)
        + (double)(after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec - before.ru_stime.tv_usec)
              / 1e6;
    printf(
        "targets=%zu sent=%lld answered=%lld unanswered=%lld median_us=%.1f p99_us=%.1f max_us=%.1f cpu_s=%.3f "
        "wall_s=%.3f\n",
        n, (long long)sent, (long long)answered, (long long)unanswered, answered ? us[answered / 2] : 0.0,
        answered ? us[answered * 99 / 100] : 0.0, answered ? us[answered - 1] : 0.0, cpu,
        (double)(nowNs() - start) / 1e9);
    return 0;
}
