/*
 * The serial line one run talks on: taking turns with other runs, the
 * silence between frames, the guard after a time-out, and the signals that
 * end a run between exchanges.
 */

#ifndef RTU_LINE_H
#define RTU_LINE_H

#include <csignal>
#include <cstdint>

#include <modbus.h>

struct line {
    int lock_fd;           /* a descriptor of the run's own, holding the lock */
    int fd;                /* libmodbus's descriptor */
    int64_t char_ns;       /* one character of 11 bits at the line's speed */
    int64_t silence_ns;    /* 3.5 characters, or 1.75 ms above 19200 baud */
    int64_t last_byte_ns;  /* the end of the last frame this run saw on the line */
    int64_t hold_until_ns; /* no request, and no other run, before this */
};

/* The stop signal that arrived (SIGHUP, SIGINT or SIGTERM), or 0. */
extern volatile sig_atomic_t stop_signal;

void catch_stop_signals(void);
void end_by_stop_signal(void);

int line_connect(struct line *l, modbus_t *ctx, const char *path);
void line_before_request(struct line *l);
void line_after_exchange(struct line *l, int rc);
void line_hold(struct line *l, int64_t ns);
void line_close(struct line *l, modbus_t *ctx);

#endif
