/*
 * The floor for a program of this kind: the same exchange as rtu_read_reg
 * and rtu_write_reg with nothing but termios calls, for the benchmark to
 * measure the register tools against.
 *
 *   rtu_floor device baud slave address [value]
 *
 * Reads the register, or writes value and reads it back; prints the same
 * result line. No number rules, no checks beyond the CRC: a yardstick, not a
 * tool.
 */

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "crc16.h"

/* Sends a request and reads a reply of known length; 0 when its CRC is right. */
static int exchange(int fd, int slave, int function, int address, int word, uint8_t *rsp,
                    int rsp_length)
{
    uint8_t req[8] = {slave, function, address >> 8, address, word >> 8, word};
    uint16_t crc = crc16(req, 6);
    req[6] = crc & 0xFF;
    req[7] = crc >> 8;
    if (write(fd, req, sizeof(req)) != sizeof(req))
        return -1;

    for (int n = 0; n < rsp_length;) {
        fd_set fds;
        struct timeval tv = {0, 500000};
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        if (select(fd + 1, &fds, NULL, NULL, &tv) != 1)
            return -1;
        ssize_t r = read(fd, rsp + n, rsp_length - n);
        if (r <= 0)
            return -1;
        n += r;
    }
    crc = crc16(rsp, rsp_length - 2);
    return (rsp[rsp_length - 2] | rsp[rsp_length - 1] << 8) == crc ? 0 : -1;
}

int main(int argc, char *argv[])
{
    struct termios old, tio;
    uint8_t rsp[8];

    if (argc != 5 && argc != 6)
        return 2;
    int slave = atoi(argv[3]), address = atoi(argv[4]);
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0 || tcgetattr(fd, &old) != 0)
        return 1;
    tio = old;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&tio, atoi(argv[2]) == 9600 ? B9600 : B115200);
    tcsetattr(fd, TCSANOW, &tio);

    if (argc == 6 && exchange(fd, slave, 6, address, atoi(argv[5]), rsp, 8) != 0)
        printf("Write register failed\n");
    else if (exchange(fd, slave, 3, address, 1, rsp, 7) != 0)
        printf("Read register failed\n");
    else
        printf("Read register: %d\n", rsp[3] << 8 | rsp[4]);

    tcsetattr(fd, TCSANOW, &old);
    close(fd);
    return 0;
}
