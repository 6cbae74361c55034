/* The floor: the least any program could do to serve the terminal's presence
 * check on a serial line. Raw mode, poll, read, a four-byte window, "$OK".
 * No toolkit, no display. Usage: floor DEVICE */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor DEVICE\n");
        return 2;
    }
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
