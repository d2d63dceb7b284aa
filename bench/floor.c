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
 *
 * Built with FLOOR_SILENCE=1 (rtu_floor_silence) it also keeps the tools'
 * rule for the line: 3.5 characters of silence after every reply, before the
 * next request and before closing, so that it does the same work as they do.
 */

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "crc16.h"

#ifndef FLOOR_SILENCE
#define FLOOR_SILENCE 0
#endif

/*
 * Sends a request and reads a reply of known length; 0 when its CRC is right.
 * Notes in *last_byte when the last reply byte came in.
 */
static int exchange(int fd, int slave, int function, int address, int word, uint8_t *rsp,
                    int rsp_length, struct timespec *last_byte)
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
        if (FLOOR_SILENCE)
            clock_gettime(CLOCK_MONOTONIC, last_byte);
    }
    crc = crc16(rsp, rsp_length - 2);
    return (rsp[rsp_length - 2] | rsp[rsp_length - 1] << 8) == crc ? 0 : -1;
}

/*
 * 3.5 characters as the tools count them, from the speed read back from the
 * line: 11 bits each up to 19200 baud, a fixed 1.75 ms above. The floor sets
 * only 9600 or 115200.
 */
static long silent_interval_us(int fd)
{
    struct termios tio;
    long baud = tcgetattr(fd, &tio) == 0 && cfgetospeed(&tio) == B115200 ? 115200 : 9600;

    return baud <= 19200 ? 3500000L * 11 / baud : 1750;
}

/*
 * Sleeps only what is left of the silence since the last reply byte; a zero
 * time means none came in.
 */
static void wait_for_silence(const struct timespec *last_byte, long silence_us)
{
    if (!FLOOR_SILENCE || (last_byte->tv_sec == 0 && last_byte->tv_nsec == 0))
        return;
    struct timespec until = *last_byte;
    until.tv_sec += silence_us / 1000000;
    until.tv_nsec += silence_us % 1000000 * 1000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
}

int main(int argc, char *argv[])
{
    struct termios old, tio;
    struct timespec last_byte = {0, 0};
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
    long silence_us = FLOOR_SILENCE ? silent_interval_us(fd) : 0;

    if (argc == 6 && exchange(fd, slave, 6, address, atoi(argv[5]), rsp, 8, &last_byte) != 0) {
        printf("Write register failed\n");
    } else {
        wait_for_silence(&last_byte, silence_us);
        if (exchange(fd, slave, 3, address, 1, rsp, 7, &last_byte) != 0)
            printf("Read register failed\n");
        else
            printf("Read register: %d\n", rsp[3] << 8 | rsp[4]);
    }

    wait_for_silence(&last_byte, silence_us);
    tcsetattr(fd, TCSANOW, &old);
    close(fd);
    return 0;
}
