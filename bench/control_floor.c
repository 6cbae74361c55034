// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
/* The control channel's floor: the least any program could do to answer a
 * host's tests on a Unix socket beside a serial line. It makes its own
 * pseudo-terminal as the simulator's virtual line does (the first line on
 * standard output is the path for the host), listens on SOCKET and answers
 * each request line of one client at a time with a line of the size the
 * request names, its first character saying when:
 *   aN  at once
 *   pN  after writing one byte (0x01) to the line
 *   wN  once the host's next byte has been read from the line
 * N counts the answer's bytes with its newline; the rest of the request line
 * is padding. "$NOP" on the line is answered with "$OK", as floor.c does.
 * No toolkit. Usage: control_floor SOCKET */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

static char answer[65536];

static int reply(int client, long size)
{
    if (size < 1 || size > (long)sizeof answer)
        size = 1;
    answer[size - 1] = '\n';
    int ok = send(client, answer, (size_t)size, MSG_NOSIGNAL) == size;
    answer[size - 1] = 'x';
    return ok;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: control_floor SOCKET\n");
        return 2;
    }
    memset(answer, 'x', sizeof answer);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return 1;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);

    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    unlink(argv[1]);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 16) != 0) {
        perror(argv[1]);
        return 1;
    }
    printf("%s\n", ptsname(master));
    fflush(stdout);

    int client = -1;
    long waitSize = 0; /* a pending wait's answer size, or 0 */
    char in[65536];
    size_t have = 0;
    unsigned char window[4] = {0}, buf[8192];
    for (;;) {
        struct pollfd p[2] = {{master, POLLIN, 0}, {client >= 0 ? client : listener, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            return 1;
        if (p[0].revents & POLLIN) {
            ssize_t n = read(master, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                memmove(window, window + 1, 3);
                window[3] = buf[i];
                if (memcmp(window, "$NOP", 4) == 0 && write(master, "$OK", 3) != 3)
                    return 1;
            }
            if (n > 0 && waitSize > 0 && client >= 0) {
                reply(client, waitSize);
                waitSize = 0;
            }
        }
        if (!(p[1].revents & (POLLIN | POLLHUP)))
            continue;
        if (client < 0) {
            client = accept(listener, NULL, NULL);
            have = 0;
            waitSize = 0;
            continue;
        }
        ssize_t n = recv(client, in + have, sizeof in - have, 0);
        if (n <= 0) {
            close(client);
            client = -1;
            continue;
        }
        have += (size_t)n;
        char *start = in, *end;
        while ((end = memchr(start, '\n', have - (size_t)(start - in))) != NULL) {
            long size = strtol(start + 1, NULL, 10);
            if (*start == 'p' && write(master, "\x01", 1) != 1)
                return 1;
            if (*start == 'w')
                waitSize = size;
            else
                reply(client, size);
            start = end + 1;
        }
        have -= (size_t)(start - in);
        memmove(in, start, have);
    }
}
