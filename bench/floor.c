// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 keypad-sim developers
/* The floor: the least any program could do to serve the terminal's presence
 * check on a serial line. Raw mode, poll, read, a four-byte window, "$OK".
 * No toolkit, no display. Usage: floor DEVICE
 *
 * floor --tcp: the same on a TCP port of loopback, one connection at a time;
 * the first line on standard output is its URL, socket://127.0.0.1:PORT.
 *
 * floor --virtual: the same on a pseudo-terminal of its own, made as the
 * simulator's virtual line is; the first line on standard output is the
 * device path the host opens. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

/* Answers every "$NOP" on fd until the far end closes: 0, or 1 on an error. */
static int serve(int fd)
{
    unsigned char window[4] = {0}, buf[8192];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0)
            return 1;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return 0;
        for (ssize_t i = 0; i < n; ++i) {
            memmove(window, window + 1, 3);
            window[3] = buf[i];
            if (memcmp(window, "$NOP", 4) == 0 && write(fd, "$OK", 3) != 3)
                return 1;
        }
    }
}

static int serveTcp(void)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 1) != 0
        || getsockname(listener, (struct sockaddr *)&addr, &length) != 0) {
        perror("floor --tcp");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN); /* a host gone while answered ends its connection, not the floor */
    printf("socket://127.0.0.1:%d\n", ntohs(addr.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            return 1;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int failed = serve(fd);
        close(fd);
        if (failed)
            return 1;
    }
}

static int serveVirtual(void)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("floor --virtual");
        return 1;
    }
    /* Held open so that the master never reads as hung up while no host has
     * the device side open. */
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct termios tio;
    if (slave < 0 || tcgetattr(slave, &tio) != 0) {
        perror("floor --virtual");
        return 1;
    }
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    signal(SIGPIPE, SIG_IGN); /* a reader of the path that went away ends nothing */
    printf("%s\n", ptsname(master));
    fflush(stdout);
    return serve(master);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor DEVICE | floor --tcp | floor --virtual\n");
        return 2;
    }
    if (strcmp(argv[1], "--tcp") == 0)
        return serveTcp();
    if (strcmp(argv[1], "--virtual") == 0)
        return serveVirtual();
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B2400);
    tcsetattr(fd, TCSANOW, &tio);
    return serve(fd);
}
