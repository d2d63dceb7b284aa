/*
 * libFuzzer target over the reply path of both programs: every byte a slave
 * sends back is outside input. The real main() of either program (compiled
 * again from tool/main.cpp under another name) runs against a scripted serial
 * line, so libmodbus's own receive loop, CRC check and reply checks, with the
 * project's patches, see the fuzz input as the slave's bytes.
 *
 * The line is made at link time: the fuzzer is linked with --wrap for the
 * calls a run makes on its device (open, read, write, select, the termios
 * calls, flock, close) and for the calls it waits with (nanosleep,
 * clock_nanosleep, usleep, sleep). On the scripted device path they act on a
 * line held in memory; on anything else they pass through. Waits return at
 * once and move a virtual CLOCK_MONOTONIC forward instead, so a run that
 * measures its silent intervals sees them elapse, and a time-out costs
 * nothing. A real pseudo-terminal would cost system calls and real time-outs
 * for nothing the receive path can tell apart.
 *
 * Input (missing header bytes count as 0):
 *   byte 0    bit 0: 0 rtu_read_reg, 1 rtu_write_reg
 *             bits 1-3: baud: 9600 19200 38400 57600 115200 1200 2400 4800
 *             bits 4-5: most bytes one read() returns: any, 1, 2, 3
 *             bits 6-7: once the bytes run out: 0 silence (time-out),
 *                       1 end of file, 2 I/O error, 3 silence, and every
 *                       wait interrupted once by a signal first
 *   byte 1    slave, modulo 248
 *   bytes 2-3 address, big-endian
 *   bytes 4-5 value to write, big-endian (rtu_write_reg)
 *   byte 6    rtu_write_reg: how many of the bytes after the header answer
 *             the write; the rest answer the read-back. rtu_read_reg ignores
 *             it.
 *   byte 7    bit 0: the last two bytes of each part are replaced by the CRC
 *             of the bytes before them, so that mutated frames still get
 *             past the CRC check to the checks behind it
 *   the rest  the slave's bytes. Each part reaches the line when the request
 *             it answers has been written; bytes a run leaves unread stay on
 *             the line for the next request, as on a real one.
 *
 * Besides the sanitizers' reports, a run fails when it leaves a descriptor
 * of the line open or sends a request with a bad CRC or to another slave,
 * or sooner than 3.5 characters (at the speed the line is set to) after the
 * last byte it read or, for its first request, after it opened the line.
 * It also fails when it lets go of the line too soon or too late: after a
 * broadcast, before the frame (request and CRC, 11 bits a character) and
 * the 200 ms turnaround are over; after a time-out, before or well after
 * the 0.5 s guard; after any other exchange, not at once.
 */

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include "../sim/crc16.h"

int rtu_read_reg_main(int argc, char *argv[]);
int rtu_write_reg_main(int argc, char *argv[]);

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
int __real_close(int fd);
ssize_t __real_read(int fd, void *buf, size_t n);
ssize_t __real_write(int fd, const void *buf, size_t n);
int __real_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
int __real_tcgetattr(int fd, struct termios *t);
int __real_tcsetattr(int fd, int action, const struct termios *t);
int __real_tcflush(int fd, int queue);
int __real_tcdrain(int fd);
int __real_flock(int fd, int op);
int __real_nanosleep(const struct timespec *req, struct timespec *rem);
int __real_clock_nanosleep(clockid_t clock, int flags, const struct timespec *req,
                           struct timespec *rem);
int __real_clock_gettime(clockid_t clock, struct timespec *ts);
int __real_usleep(useconds_t us);
unsigned __real_sleep(unsigned s);
}

namespace {

const char line_path[] = "/dev/ttyFUZZ0";

enum class line_end { silence, end_of_file, io_error, interrupted_silence };

/* Only the thread that runs main() sees the scripted line and the virtual
 * clock: libFuzzer's own threads sleep for real. */
thread_local bool in_run = false;

struct line_state {
    std::vector<int> fds;              /* descriptors open on the line */
    std::vector<uint8_t> input;        /* arrived, not yet read */
    size_t input_pos = 0;
    const uint8_t *parts[2] = {};      /* what answers request 1 and 2 */
    size_t part_len[2] = {};
    int requests = 0;
    int slave = 0;
    size_t chunk = 0;                  /* 0: no limit */
    line_end end = line_end::silence;
    bool fix_crc = false;
    bool interrupted = false;
    struct termios tios = {};
    long long clock_offset_ns = 0;     /* virtual time slept, never reset */
    long long quiet_since_ns = 0;      /* last byte read, or the line opened */
    long long active_ns = 0;           /* the run last wrote, read or waited */
    long long request_ns = 0;          /* the last request was written */
    size_t request_len = 0;
    struct termios request_tios = {};  /* the line's settings it went out with */
    bool broadcast = false;            /* the last request was one */
    bool awaiting_reply = false;       /* a request written, no time-out yet */
    long long timed_out_ns = -1;       /* the last request's reply timed out */
};

line_state line;

bool is_line_fd(int fd)
{
    if (!in_run)
        return false;
    for (int f : line.fds)
        if (f == fd)
            return true;
    return false;
}

size_t input_left()
{
    return line.input.size() - line.input_pos;
}

void advance_clock(long long ns)
{
    if (ns > 0)
        line.clock_offset_ns += ns;
}

long long timespec_ns(const struct timespec *ts)
{
    return ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

long long virtual_now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timespec_ns(&ts);
}

/* The line's speed; a rate without a setting here runs at 9600. */
long long baud_of(const struct termios *t)
{
    static const struct {
        speed_t code;
        long long baud;
    } speeds[] = {{B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
                  {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    for (const auto &s : speeds)
        if (s.code == cfgetospeed(t))
            return s.baud;
    return 9600;
}

/* 3.5 characters of 11 bits up to 19200 baud, 1.75 ms above. */
long long silence_ns(const struct termios *t)
{
    long long baud = baud_of(t);
    return baud > 19200 ? 1750000 : 38500000000LL / baud;
}

int open_line(const char *path, int flags)
{
    if (strcmp(path, line_path) != 0)
        return -2;
    line.quiet_since_ns = virtual_now_ns();
    /* A real descriptor, so that its number is unique and close() works. */
    int fd = __real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd >= 0)
        line.fds.push_back(fd);
    return fd;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_reply_path: %s\n", what);
    abort();
}

/*
 * When the run lets go of the line: how long after its last request, its
 * reply's time-out or its last look at the line. The guard and the
 * turnaround end exactly on the virtual clock; a millisecond allows for
 * rounding to the microseconds of select().
 */
void check_release()
{
    const long long ms = 1000000;
    long long now = virtual_now_ns();
    /*
     * libmodbus has put back the line's first settings by now: the speed
     * is the request's. Bytes that arrive during a hold are followed by
     * their own silence.
     */
    const struct termios *t = &line.request_tios;
    long long quiet = line.quiet_since_ns + silence_ns(t);
    /* A line that has hung up ends a hold: nobody can use it. */
    bool hung_up = line.end == line_end::end_of_file || line.end == line_end::io_error;

    if (line.requests == 0)
        return;
    if (line.broadcast) {
        long long end = line.request_ns + 200 * ms +
                        static_cast<long long>(line.request_len) * 11 * 1000000000LL / baud_of(t);
        if (now < end && !hung_up)
            fail("a broadcast's line let go before its frame and the turnaround were over");
        if (now > std::max(end, quiet) + ms)
            fail("a broadcast's line held long after the turnaround");
    } else if (line.timed_out_ns >= 0) {
        long long end = line.timed_out_ns + 500 * ms;
        if (now < end && !hung_up)
            fail("the line let go before the guard after a time-out was over");
        if (now > std::max(end, quiet) + ms)
            fail("the line held long after the guard after a time-out");
    } else if (now - line.active_ns > ms) {
        fail("the line held after an exchange that did not time out");
    }
}

void check_request(const uint8_t *req, size_t n)
{
    if (n < 4)
        fail("a request shorter than a frame");
    uint16_t crc = crc16(req, n - 2);
    if (req[n - 2] != (crc & 0xFF) || req[n - 1] != (crc >> 8))
        fail("a request with a bad CRC");
    if (req[0] != line.slave)
        fail("a request to another slave");
}

} // namespace

extern "C" {

/* open() and open64() alike: the line's path opens the scripted line. */
static int open_or_line(int (*real_open)(const char *, int, ...), const char *path, int flags,
                        va_list ap)
{
    if (in_run) {
        int fd = open_line(path, flags);
        if (fd != -2)
            return fd;
    }
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(ap, int));
    return real_open(path, flags, mode);
}

int __wrap_open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_or_line(__real_open, path, flags, ap);
    va_end(ap);
    return fd;
}

int __wrap_open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = open_or_line(__real_open64, path, flags, ap);
    va_end(ap);
    return fd;
}

int __wrap_close(int fd)
{
    if (is_line_fd(fd)) {
        check_release();
        for (auto it = line.fds.begin(); it != line.fds.end(); ++it) {
            if (*it == fd) {
                line.fds.erase(it);
                break;
            }
        }
    }
    return __real_close(fd);
}

ssize_t __wrap_read(int fd, void *buf, size_t n)
{
    if (!is_line_fd(fd))
        return __real_read(fd, buf, n);
    size_t k = input_left();
    if (k == 0) {
        switch (line.end) {
        case line_end::end_of_file:
            return 0;
        case line_end::io_error:
            errno = EIO;
            return -1;
        default:
            errno = EAGAIN;
            return -1;
        }
    }
    if (k > n)
        k = n;
    if (line.chunk != 0 && k > line.chunk)
        k = line.chunk;
    memcpy(buf, line.input.data() + line.input_pos, k);
    line.input_pos += k;
    line.quiet_since_ns = virtual_now_ns();
    line.active_ns = line.quiet_since_ns;
    return static_cast<ssize_t>(k);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    if (!is_line_fd(fd))
        return __real_write(fd, buf, n);
    check_request(static_cast<const uint8_t *>(buf), n);
    /* A line that has hung up has no silence to keep. */
    if ((line.end == line_end::silence || line.end == line_end::interrupted_silence) &&
        virtual_now_ns() - line.quiet_since_ns < silence_ns(&line.tios))
        fail("a request less than 3.5 characters after the previous frame");
    if (line.requests < 2) {
        const uint8_t *p = line.parts[line.requests];
        size_t n = line.part_len[line.requests];
        line.input.insert(line.input.end(), p, p + n);
        if (line.fix_crc && n >= 2) {
            uint8_t *frame = line.input.data() + line.input.size() - n;
            uint16_t crc = crc16(frame, n - 2);
            frame[n - 2] = crc & 0xFF;
            frame[n - 1] = crc >> 8;
        }
    }
    line.requests++;
    line.request_ns = line.active_ns = virtual_now_ns();
    line.request_len = n;
    line.request_tios = line.tios;
    line.broadcast = static_cast<const uint8_t *>(buf)[0] == 0;
    line.awaiting_reply = !line.broadcast;
    line.timed_out_ns = -1;
    return static_cast<ssize_t>(n);
}

int __wrap_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    bool waits_for_line = false;
    bool waits_for_any = false;
    for (int fd = 0; fd < nfds; fd++) {
        bool in_r = r && FD_ISSET(fd, r);
        if ((w && FD_ISSET(fd, w)) || (e && FD_ISSET(fd, e)) || in_r)
            waits_for_any = true;
        if (in_r && is_line_fd(fd))
            waits_for_line = true;
    }
    if (!in_run || (waits_for_any && !waits_for_line))
        return __real_select(nfds, r, w, e, tv);

    if (line.end == line_end::interrupted_silence && !line.interrupted) {
        line.interrupted = true;
        errno = EINTR;
        return -1;
    }
    line.interrupted = false;

    bool ready = input_left() > 0 || line.end == line_end::end_of_file ||
                 line.end == line_end::io_error;
    int count = 0;
    for (int fd = 0; fd < nfds; fd++) {
        if (r && FD_ISSET(fd, r)) {
            if (ready && is_line_fd(fd))
                count++;
            else
                FD_CLR(fd, r);
        }
    }
    if (w)
        FD_ZERO(w);
    if (e)
        FD_ZERO(e);
    if (count == 0 && tv) {
        long long wait_ns = tv->tv_sec * 1000000000LL + tv->tv_usec * 1000LL;
        advance_clock(wait_ns);
        tv->tv_sec = 0;
        tv->tv_usec = 0;
        /* libmodbus's response and byte time-outs are 0.5 s each. */
        if (line.awaiting_reply && wait_ns >= 500000000LL) {
            line.awaiting_reply = false;
            line.timed_out_ns = virtual_now_ns();
        }
    }
    line.active_ns = virtual_now_ns();
    return count;
}

int __wrap_tcgetattr(int fd, struct termios *t)
{
    if (!is_line_fd(fd))
        return __real_tcgetattr(fd, t);
    *t = line.tios;
    return 0;
}

int __wrap_tcsetattr(int fd, int action, const struct termios *t)
{
    if (!is_line_fd(fd))
        return __real_tcsetattr(fd, action, t);
    line.tios = *t;
    return 0;
}

int __wrap_tcflush(int fd, int queue)
{
    if (!is_line_fd(fd))
        return __real_tcflush(fd, queue);
    if (queue == TCIFLUSH || queue == TCIOFLUSH)
        line.input_pos = line.input.size();
    return 0;
}

int __wrap_tcdrain(int fd)
{
    if (!is_line_fd(fd))
        return __real_tcdrain(fd);
    return 0;
}

int __wrap_flock(int fd, int op)
{
    if (!is_line_fd(fd))
        return __real_flock(fd, op);
    return 0;
}

int __wrap_nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (!in_run)
        return __real_nanosleep(req, rem);
    advance_clock(timespec_ns(req));
    return 0;
}

int __wrap_clock_gettime(clockid_t clock, struct timespec *ts)
{
    int rc = __real_clock_gettime(clock, ts);
    if (rc == 0 && in_run && (clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
                    clock == CLOCK_BOOTTIME)) {
        long long ns = timespec_ns(ts) + line.clock_offset_ns;
        ts->tv_sec = ns / 1000000000LL;
        ts->tv_nsec = ns % 1000000000LL;
    }
    return rc;
}

int __wrap_clock_nanosleep(clockid_t clock, int flags, const struct timespec *req,
                           struct timespec *rem)
{
    if (!in_run)
        return __real_clock_nanosleep(clock, flags, req, rem);
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        __wrap_clock_gettime(clock, &now);
        advance_clock(timespec_ns(req) - timespec_ns(&now));
    } else {
        advance_clock(timespec_ns(req));
    }
    return 0;
}

int __wrap_usleep(useconds_t us)
{
    if (!in_run)
        return __real_usleep(us);
    advance_clock(us * 1000LL);
    return 0;
}

unsigned __wrap_sleep(unsigned s)
{
    if (!in_run)
        return __real_sleep(s);
    advance_clock(s * 1000000000LL);
    return 0;
}

} // extern "C"

namespace {

struct run_result {
    int requests;
    size_t unread;
};

run_result run_input(const uint8_t *data, size_t size)
{
    static const int bauds[] = {9600, 19200, 38400, 57600, 115200, 1200, 2400, 4800};
    static const size_t chunks[] = {0, 1, 2, 3};
    uint8_t header[8] = {};
    size_t header_len = size < sizeof(header) ? size : sizeof(header);
    memcpy(header, data, header_len);
    const uint8_t *bytes = data + header_len;
    size_t len = size - header_len;

    bool write = header[0] & 1;
    int baud = bauds[(header[0] >> 1) & 7];
    line.chunk = chunks[(header[0] >> 4) & 3];
    line.end = static_cast<line_end>(header[0] >> 6);
    line.slave = header[1] % 248;
    unsigned address = (header[2] << 8) | header[3];
    unsigned value = (header[4] << 8) | header[5];
    line.fix_crc = header[7] & 1;
    size_t first = write ? header[6] : len;
    if (first > len)
        first = len;
    line.parts[0] = bytes;
    line.part_len[0] = first;
    line.parts[1] = bytes + first;
    line.part_len[1] = len - first;

    line.input.clear();
    line.input_pos = 0;
    line.requests = 0;
    line.broadcast = false;
    line.awaiting_reply = false;
    line.timed_out_ns = -1;
    line.interrupted = false;
    line.fds.clear();
    line.tios = {};
    line.tios.c_iflag = ICRNL | IXON;
    line.tios.c_oflag = OPOST | ONLCR;
    line.tios.c_cflag = CS8 | CREAD | HUPCL;
    line.tios.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK;
    cfsetspeed(&line.tios, B9600);

    std::string args[] = {write ? "rtu_write_reg" : "rtu_read_reg", line_path,
                          std::to_string(baud), std::to_string(line.slave),
                          std::to_string(address), std::to_string(value)};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), nullptr};

    in_run = true;
    if (write) {
        rtu_write_reg_main(6, argv);
    } else {
        argv[5] = nullptr;
        rtu_read_reg_main(5, argv);
    }
    in_run = false;

    if (!line.fds.empty())
        fail("the run left a descriptor of the line open");
    return {line.requests, input_left()};
}

/* A run that never reaches the scripted line would fuzz nothing: a call on
 * the device that is not wrapped fails this at start-up. */
void check_harness()
{
    const uint8_t read_ok[] = {0x00, 1, 0, 0, 0, 0, 0, 0, 0x01, 0x03, 0x02, 0x04, 0xD2, 0x3A, 0xD9};
    const uint8_t write_ok[] = {0x01, 1, 0, 0, 0x04, 0xD2, 8, 0,
                                0x01, 0x06, 0x00, 0x00, 0x04, 0xD2, 0x0B, 0x57,
                                0x01, 0x03, 0x02, 0x04, 0xD2, 0x3A, 0xD9};
    run_result r = run_input(read_ok, sizeof(read_ok));
    if (r.requests != 1 || r.unread != 0)
        fail("rtu_read_reg did not read its reply from the scripted line");
    r = run_input(write_ok, sizeof(write_ok));
    if (r.requests != 2 || r.unread != 0)
        fail("rtu_write_reg did not read its replies from the scripted line");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* Room enough that runs do not allocate for the line. */
    line.fds.reserve(16);
    line.input.reserve(1 << 16);

    /* The check's result lines are no output of the fuzzer. */
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = __real_open("/dev/null", O_WRONLY);
    if (saved >= 0 && null >= 0)
        dup2(null, STDOUT_FILENO);
    check_harness();
    fflush(stdout);
    if (saved >= 0 && null >= 0)
        dup2(saved, STDOUT_FILENO);
    if (null >= 0)
        __real_close(null);
    if (saved >= 0)
        __real_close(saved);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run_input(data, size);
    return 0;
}
