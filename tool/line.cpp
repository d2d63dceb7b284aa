/*
 * The serial line's rules, shared by both programs: runs on one device take
 * turns, frames are separated by 3.5 characters of silence, a reply that
 * belongs to an earlier request never reaches the next one, and a stop
 * signal ends a run only between exchanges, with the line put back.
 */

#include "line.h"

#include <cerrno>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

volatile sig_atomic_t stop_signal = 0;

namespace {

const int64_t ns_per_s = 1000000000;

/* How long a run waits for the lock before it gives up with EBUSY. */
const int64_t lock_wait_ns = 5 * ns_per_s;

/*
 * After a time-out a slow slave may still answer. For one more response
 * time-out (what libmodbus's own error recovery waits) the run keeps the line
 * and discards what arrives, so that the late reply reaches no later request.
 */
const int64_t guard_ns = ns_per_s / 2;

/*
 * A line that never falls silent for 3.5 characters is broken; the wait for
 * silence gives up after a byte time-out and the request goes out anyway.
 */
const int64_t babble_ns = ns_per_s / 2;

int64_t now_ns(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * ns_per_s + ts.tv_nsec;
}

void note_stop_signal(int sig)
{
    stop_signal = sig;
}

void wake(int)
{
}

/*
 * Waiters block in the kernel, which hands an exclusive flock() to the
 * longest waiting one first, so runs get the line in the order they asked.
 * The 5 s limit is kept by an interval timer (on the monotonic clock) whose
 * signal interrupts the wait; it fires again every 10 ms in case the first
 * one came just before flock() was entered. A stop signal interrupts the
 * wait too. Where the device cannot be locked at all, the run goes on
 * without the lock.
 */
int take_turn(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)
        return 0;

    const int64_t deadline = now_ns() + lock_wait_ns;
    struct sigaction on_alarm = {}, old_alarm;
    struct itimerval timer = {{0, 10000}, {lock_wait_ns / ns_per_s, 0}}, old_timer;
    int rc, saved;

    on_alarm.sa_handler = wake;
    sigemptyset(&on_alarm.sa_mask);
    sigaction(SIGALRM, &on_alarm, &old_alarm);
    setitimer(ITIMER_REAL, &timer, &old_timer);
    while ((rc = flock(fd, LOCK_EX)) == -1 && errno == EINTR && !stop_signal &&
           now_ns() < deadline) {
    }
    saved = errno;
    setitimer(ITIMER_REAL, &old_timer, nullptr);
    sigaction(SIGALRM, &old_alarm, nullptr);
    if (rc == 0)
        return 0;
    if (saved != EINTR)
        return 0;
    errno = stop_signal ? EINTR : EBUSY;
    return -1;
}

/*
 * The speed the line really runs at: libmodbus runs a rate it has no
 * setting for at 9600.
 */
int64_t line_baud(int fd)
{
    static const struct {
        speed_t code;
        int64_t baud;
    } speeds[] = {
        {B110, 110},         {B300, 300},         {B600, 600},         {B1200, 1200},
        {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
        {B38400, 38400},     {B57600, 57600},     {B115200, 115200},   {B230400, 230400},
        {B460800, 460800},   {B500000, 500000},   {B576000, 576000},   {B921600, 921600},
        {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000},
        {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    struct termios tios;

    if (tcgetattr(fd, &tios) == 0)
        for (const auto &s : speeds)
            if (s.code == cfgetospeed(&tios))
                return s.baud;
    return 9600;
}

/*
 * Discards what arrives on the line until `until`, and then until the line
 * has been silent for 3.5 characters since the last byte the run saw. Nothing
 * that arrives before a request can be its reply. A line that hangs up ends
 * the wait; the request then fails on its own.
 */
void discard_until_silent(struct line *l, int64_t until)
{
    const int64_t start = now_ns();
    const int64_t give_up = (until > start ? until : start) + babble_ns;
    uint8_t scrap[256];

    for (;;) {
        int64_t now = now_ns();
        int64_t quiet = l->last_byte_ns + l->silence_ns;
        int64_t end = until > quiet ? until : quiet;
        if (now >= end || now >= give_up)
            return;

        int64_t wait = end - now;
        struct timeval tv = {static_cast<time_t>(wait / ns_per_s),
                             static_cast<suseconds_t>((wait % ns_per_s + 999) / 1000)};
        fd_set rset;
        FD_ZERO(&rset);
        FD_SET(l->fd, &rset);
        int rc = select(l->fd + 1, &rset, nullptr, nullptr, &tv);
        if (rc == -1 && errno == EINTR)
            continue;
        if (rc == -1)
            return;
        if (rc == 0)
            continue;
        ssize_t n = read(l->fd, scrap, sizeof(scrap));
        if (n > 0)
            l->last_byte_ns = now_ns();
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return;
    }
}

} // namespace

/*
 * A stop signal must not cut an exchange short, nor leave the line in
 * libmodbus's settings: it is only noted, and the run ends once it has put
 * the line back. A signal the run was started with ignored (nohup, a
 * background job) stays ignored. The handlers do not restart system calls,
 * so that a wait for the lock ends at once. A reader of standard output that
 * has gone is reported like any other output error.
 */
void catch_stop_signals(void)
{
    struct sigaction sa = {}, old;

    sa.sa_handler = note_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        sigaction(sig, nullptr, &old);
        if (old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
}

/* Ends the run as killed by the stop signal, as the caller's shell expects. */
void end_by_stop_signal(void)
{
    int sig = stop_signal;

    if (sig == 0)
        return;
    signal(sig, SIG_DFL);
    raise(sig);
}

/*
 * Opens a descriptor of the run's own on the device and takes the lock on
 * it before libmodbus saves and sets the line's settings, and holds it until
 * they are put back: the settings belong to the device, not to one open
 * file, so a run must never save or restore another run's. O_NONBLOCK: no
 * wait for a modem's carrier just to take the lock. Returns -1 with errno
 * set; errno is EINTR when a stop signal ended the wait for the lock.
 */
int line_connect(struct line *l, modbus_t *ctx, const char *path)
{
    l->lock_fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (l->lock_fd == -1)
        return -1;
    if (take_turn(l->lock_fd) == -1 || modbus_connect(ctx) == -1) {
        int saved = errno;
        close(l->lock_fd);
        errno = saved;
        return -1;
    }
    l->fd = modbus_get_socket(ctx);

    /*
     * Frames are separated by at least 3.5 characters of silence: 11 bits
     * each up to 19200 baud, a fixed 1.75 ms above (Modbus over serial line
     * V1.02, 2.5.1.1). Rounded up: a shorter wait is too short.
     */
    int64_t baud = line_baud(l->fd);
    l->char_ns = (11 * ns_per_s + baud - 1) / baud;
    l->silence_ns = baud <= 19200 ? (ns_per_s * 11 * 35 / 10 + baud - 1) / baud : 1750000;

    /*
     * What the line carried before is unknown, at whatever speed: the run
     * before may have been slower, or killed. So the first request waits for
     * 3.5 characters of silence at this run's own speed.
     */
    l->last_byte_ns = now_ns();
    l->hold_until_ns = 0;
    return 0;
}

/* Before every request: 3.5 characters of silence, and no stale bytes. */
void line_before_request(struct line *l)
{
    discard_until_silent(l, l->hold_until_ns);
}

/*
 * Any reply, a faulty one too, ends a frame on the line. After a time-out
 * the line is guarded instead (see guard_ns). errno is kept for the failure
 * line.
 */
void line_after_exchange(struct line *l, int rc)
{
    int saved = errno;
    int64_t now = now_ns();

    if (rc == -1 && saved == ETIMEDOUT)
        l->hold_until_ns = now + guard_ns;
    else
        l->last_byte_ns = now;
    errno = saved;
}

/* No request, and no other run, for `ns` from now. */
void line_hold(struct line *l, int64_t ns)
{
    l->hold_until_ns = now_ns() + ns;
}

/*
 * The next run waits for its own silence, so after an answered exchange
 * there is nothing to wait for. A hold (a guard after a time-out, a
 * broadcast's turnaround) is kept while the run still has the line and the
 * lock. Then libmodbus puts back the line's settings, and closing the run's
 * own descriptor gives up the lock.
 */
void line_close(struct line *l, modbus_t *ctx)
{
    if (now_ns() < l->hold_until_ns)
        discard_until_silent(l, l->hold_until_ns);
    modbus_close(ctx);
    close(l->lock_fd);
}
