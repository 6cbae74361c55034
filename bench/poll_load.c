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
 * The targets may come in groups (a blank line between two), which take
 * turns of --turn-ms (1000) each: during a group's turn only its own lines
 * are asked, as they would be alone, and each group is polled for --seconds
 * in all. Two groups compared so (a reference and its subject) see the same
 * machine within a second of each other, not two windows apart. An answer is
 * its line's group's, also when it comes in the next group's turn; the CPU
 * time of a turn is its group's.
 *
 * Usage: poll_load [--interval-ms N] [--seconds S] [--tick-us N] [--turn-ms N] < TARGETS
 * TARGETS: one a line, a device path (the host's end of a terminal's line)
 * or a URL tcp://, socket:// or rfc2217://127.0.0.1:PORT (bytes other than
 * "$OK", such as a server's telnet options, are passed over).
 * Prints one line a group, in their order: group= targets= sent= answered=
 * unanswered= median_us= p99_us= max_us= cpu_s= wall_s= */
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
enum { kMaxGroups = 16 };

struct Target {
    int fd;
    int group;
    unsigned char window[3];
    int64_t sent[kOutstanding]; /* the outstanding "$NOP"s' send times, oldest at head */
    int head, count;
};

/* A group's targets, its requests and what came of them. */
struct Group {
    size_t first, n; /* its targets: targets[first] to targets[first + n - 1] */
    int64_t requests, sent, unanswered, answered;
    float *us;             /* the answers' round trips */
    int64_t cpuNs, wallNs; /* of its turns */
};

static int64_t nowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int64_t cpuNs(void)
{
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return ((int64_t)r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000000
           + ((int64_t)r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1000;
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
static bool takeAnswers(int epoll, struct Target *targets, struct Group *groups, const struct timespec *timeout)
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
            struct Group *g = &groups[t->group];
            g->us[g->answered++] = (float)((double)(at - t->sent[t->head]) / 1000.0);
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

/* When group g's s-th request falls due: in its own time, every target once
 * an interval, their turns spread evenly over it; in the run's, its own time
 * cut into turns of turn ns, the groups' turns one after the other. */
static int64_t dueOf(const struct Group *groups, int count, int g, int64_t s, int64_t start, int64_t interval,
                     int64_t turn)
{
    const int64_t n = (int64_t)groups[g].n;
    const int64_t own = s / n * interval + s % n * interval / n;
    return start + (own / turn * count + g) * turn + own % turn;
}

int main(int argc, char **argv)
{
    double intervalMs = 100, seconds = 20, tickUs = 1000, turnMs = 1000;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--interval-ms") == 0 && i + 1 < argc)
            intervalMs = atof(argv[++i]);
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (strcmp(argv[i], "--tick-us") == 0 && i + 1 < argc)
            tickUs = atof(argv[++i]);
        else if (strcmp(argv[i], "--turn-ms") == 0 && i + 1 < argc)
            turnMs = atof(argv[++i]);
        else {
            fprintf(stderr, "usage: poll_load [--interval-ms N] [--seconds S] [--tick-us N] [--turn-ms N] < TARGETS\n");
            return 2;
        }
    }
    if (intervalMs <= 0 || seconds <= 0 || tickUs < 0 || turnMs <= 0) {
        fprintf(stderr, "poll_load: the interval, the seconds and the turn must be above 0, the tick not below\n");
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
    struct Group groups[kMaxGroups];
    memset(groups, 0, sizeof groups);
    int count = 0;        /* groups read, the last of them groups[count - 1] */
    bool newGroup = true; /* the next target begins one */
    int epoll = epoll_create1(0);
    char line[4096];
    while (targets && fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = 0;
        if (!*line) {
            newGroup = true;
            continue;
        }
        if (newGroup) {
            if (count == kMaxGroups) {
                fprintf(stderr, "poll_load: at most %d groups\n", kMaxGroups);
                return 2;
            }
            groups[count++].first = n;
            newGroup = false;
        }
        if (n == capacity && !(targets = realloc(targets, (capacity *= 2) * sizeof *targets)))
            break;
        memset(&targets[n], 0, sizeof targets[n]);
        targets[n].fd = openTarget(line);
        targets[n].group = count - 1;
        struct epoll_event e = {.events = EPOLLIN, .data.u64 = n};
        if (targets[n].fd < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, targets[n].fd, &e) != 0) {
            fprintf(stderr, "poll_load: %s: %s\n", line, strerror(errno));
            return 1;
        }
        ++n;
        ++groups[count - 1].n;
    }
    if (!targets || count == 0) {
        fprintf(stderr, "poll_load: no targets\n");
        return 2;
    }

    const int64_t interval = (int64_t)(intervalMs * 1e6), tick = (int64_t)(tickUs * 1e3),
                  turn = (int64_t)(turnMs * 1e6);
    const int64_t rounds = (int64_t)(seconds * 1e9 / (double)interval);
    const struct timespec noWait = {0, 0};
    /* Whatever a server says on connecting (telnet options) is read before the first turn. */
    const int64_t start = nowNs() + 200000000;
    int64_t last = start;
    for (int g = 0; g < count; ++g) {
        groups[g].requests = rounds * (int64_t)groups[g].n;
        groups[g].us = malloc((size_t)groups[g].requests * sizeof *groups[g].us + 1);
        if (!groups[g].us)
            return 1;
        if (groups[g].requests > 0) {
            const int64_t at = dueOf(groups, count, g, groups[g].requests - 1, start, interval, turn);
            last = at > last ? at : last;
        }
    }
    const int64_t end = last + 1000000000;
    const int64_t lastTurn = (last - start) / turn; /* the time after it is its group's too */

    /* Each turn's CPU and wall time are charged to its group once it ends;
     * what came before the first is no group's. */
    int64_t chargedTurn = -1, chargedCpu = cpuNs(), chargedAt = nowNs();
    for (;;) {
        int64_t now = nowNs();
        const int64_t turnNow = now < start ? -1 : (now - start) / turn < lastTurn ? (now - start) / turn : lastTurn;
        if (turnNow != chargedTurn) {
            const int64_t cpu = cpuNs();
            if (chargedTurn >= 0) {
                groups[chargedTurn % count].cpuNs += cpu - chargedCpu;
                groups[chargedTurn % count].wallNs += now - chargedAt;
            }
            chargedTurn = turnNow;
            chargedCpu = cpu;
            chargedAt = now;
        }
        bool firstOfBeat = true, allSent = true, allDone = true;
        int64_t wake = end;
        for (;;) {
            /* The group whose next request falls due first: in one group's turn, its own. */
            int next = -1;
            int64_t due = 0;
            for (int g = 0; g < count; ++g) {
                if (groups[g].sent == groups[g].requests)
                    continue;
                const int64_t at = dueOf(groups, count, g, groups[g].sent, start, interval, turn);
                if (next < 0 || at < due) {
                    next = g;
                    due = at;
                }
            }
            if (next < 0)
                break;
            if (due > now) {
                allSent = false;
                wake = tick > 0 ? start + (due - start + tick - 1) / tick * tick : due; /* on the tick's beat */
                break;
            }
            struct Group *g = &groups[next];
            struct Target *t = &targets[g->first + (size_t)(g->sent % (int64_t)g->n)];
            if (t->count == kOutstanding) {
                ++g->unanswered;
                t->head = (t->head + 1) % kOutstanding;
                --t->count;
            }
            /* Answers that came after the sends before this one are read
             * first: timed after all of a beat's sends, each would carry the
             * load's own cost of sending (tens of µs a write on a terminal). */
            if (!firstOfBeat && !takeAnswers(epoll, targets, groups, &noWait))
                return 1;
            firstOfBeat = false;
            now = nowNs();
            if (write(t->fd, "$NOP", 4) == 4) {
                t->sent[(t->head + t->count) % kOutstanding] = now;
                ++t->count;
            } else {
                ++g->unanswered;
            }
            ++g->sent;
        }
        for (int g = 0; g < count; ++g)
            allDone = allDone && groups[g].answered + groups[g].unanswered == groups[g].requests;
        if (now >= end || (allSent && allDone))
            break;
        if (wake > end)
            wake = end;
        const int64_t wait = wake > now ? wake - now : 0;
        struct timespec timeout = {wait / 1000000000, wait % 1000000000};
        if (!takeAnswers(epoll, targets, groups, &timeout))
            return 1;
    }
    const int64_t finished = nowNs();
    if (chargedTurn >= 0) {
        groups[chargedTurn % count].cpuNs += cpuNs() - chargedCpu;
        groups[chargedTurn % count].wallNs += finished - chargedAt;
    }
    for (size_t k = 0; k < n; ++k)
        groups[targets[k].group].unanswered += targets[k].count;

    for (int i = 0; i < count; ++i) {
        const struct Group *g = &groups[i];
        const int64_t answered = g->answered;
        qsort(g->us, (size_t)answered, sizeof *g->us, byTime);
        printf(
            "group=%d targets=%zu sent=%lld answered=%lld unanswered=%lld median_us=%.1f p99_us=%.1f max_us=%.1f "
            "cpu_s=%.3f wall_s=%.3f\n",
            i, g->n, (long long)g->sent, (long long)answered, (long long)g->unanswered,
            answered ? g->us[answered / 2] : 0.0, answered ? g->us[answered * 99 / 100] : 0.0,
            answered ? g->us[answered - 1] : 0.0, (double)g->cpuNs / 1e9, (double)g->wallNs / 1e9);
    }
    return 0;
}
