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
 * line held in memory; on anything else they pass through. The run's
 * CLOCK_MONOTONIC is virtual: every input starts at the same moment, and the
 * clock moves only when the run waits (a sleep, a select() that times out or
 * waits for the next byte), never with real time. The slave's bytes arrive
 * one character time apart from the moment the request they answer was
 * written, so a run that measures its silent intervals sees them elapse, a
 * time-out costs nothing, and a result depends on the input alone, not on
 * how busy the machine is nor on the inputs run before. A real
 * pseudo-terminal would cost system calls and real time-outs for nothing the
 * receive path can tell apart. With FUZZ_REPLY_REPEAT=1 every input runs
 * twice, and the two runs must write the same requests at the same moments
 * and end alike: what the corpus replay checks.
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
 * last byte it read or, for its first request, after it opened the line,
 * unless the line had babbled for the half second a run waits for silence.
 * It also fails when it lets go of the line too soon or too late: after a
 * broadcast, before the frame (request and CRC, 11 bits a character) and
 * the 200 ms turnaround are over; after a time-out, before or well after
 * the 0.5 s guard; after any other exchange, not at once.
 */

#include <algorithm>
#include <cerrno>
#include <csignal>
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
#include "../tool/line.h"

int rtu_read_reg_main(int argc, char *argv[]);
int rtu_write_reg_main(int argc, char *argv[]);

/* The names --wrap gives the real calls, reserved to the implementation as they are. */
// NOLINTBEGIN(bugprone-reserved-identifier)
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
// NOLINTEND(bugprone-reserved-identifier)

namespace {

const char line_path[] = "/dev/ttyFUZZ0";

enum class line_end { silence, end_of_file, io_error, interrupted_silence };

/* Only the thread that runs main() sees the scripted line and the virtual
 * clock: libFuzzer's own threads sleep for real. */
thread_local bool in_run = false;

/* Where every input's clock starts: any fixed moment will do. */
const long long start_ns = 1000 * 1000000000LL;

/* A run that finds no silence gives up waiting for it after this long. */
const long long babble_ns = 500000000LL;

struct line_state {
    std::vector<int> fds;              /* descriptors open on the line */
    std::vector<uint8_t> input;        /* what the slave sent, read or not */
    std::vector<long long> arrival_ns; /* when each byte of it arrives */
    size_t input_pos = 0;              /* bytes read so far */
    const uint8_t *parts[2] = {};      /* what answers request 1 and 2 */
    size_t part_len[2] = {};
    int requests = 0;
    int slave = 0;
    size_t chunk = 0; /* 0: no limit */
    line_end end = line_end::silence;
    bool fix_crc = false;
    bool interrupted = false;
    struct termios tios = {};
    long long now_ns = start_ns;  /* the virtual clock */
    long long quiet_since_ns = 0; /* last byte read, or the line opened */
    long long active_ns = 0;      /* the last request, byte or time-out */
    long long request_ns = 0;     /* the last request was written */
    size_t request_len = 0;
    struct termios request_tios = {}; /* the line's settings it went out with */
    bool broadcast = false;           /* the last request was one */
    bool awaiting_reply = false;      /* a request written, no time-out yet */
    long long timed_out_ns = -1;      /* the last request's reply timed out */
    std::string trace;                /* what the run did, and when */
};

line_state wire;

/* FUZZ_REPLY_REPEAT=1: every input runs twice, and both runs must go alike. */
bool repeat_runs = false;

bool is_line_fd(int fd)
{
    if (!in_run)
        return false;
    for (int f : wire.fds)
        if (f == fd)
            return true;
    return false;
}

/* Bytes that have arrived and are not read yet. */
size_t input_arrived()
{
    size_t k = wire.input_pos;
    while (k < wire.input.size() && wire.arrival_ns[k] <= wire.now_ns)
        k++;
    return k - wire.input_pos;
}

size_t input_left()
{
    return wire.input.size() - wire.input_pos;
}

void advance_clock(long long ns)
{
    if (ns > 0)
        wire.now_ns += ns;
}

long long timespec_ns(const struct timespec *ts)
{
    return ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

long long virtual_now_ns()
{
    return wire.now_ns;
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

/* One character of 11 bits. */
long long char_ns(const struct termios *t)
{
    return 11000000000LL / baud_of(t);
}

/*
 * 3.5 characters of 11 bits up to 19200 baud, 1.75 ms above, rounded up: a
 * silence is at least that long, so one a fraction of a nanosecond short is
 * too short. The harness states the rule itself rather than taking the
 * tool's: it is the oracle the tool's own statement is judged by.
 */
long long silence_ns(const struct termios *t)
{
    long long baud = baud_of(t);
    return baud > 19200 ? 1750000 : (38500000000LL + baud - 1) / baud;
}

/*
 * The slave's answer to a request written now: its bytes follow each other
 * at the line's speed, after whatever is still arriving.
 */
void send_part(const uint8_t *p, size_t n)
{
    long long at = wire.now_ns;
    if (!wire.arrival_ns.empty() && wire.arrival_ns.back() > at)
        at = wire.arrival_ns.back();
    size_t first = wire.input.size();
    wire.input.insert(wire.input.end(), p, p + n);
    if (wire.fix_crc && n >= 2) {
        uint8_t *frame = wire.input.data() + first;
        uint16_t crc = crc16(frame, n - 2);
        frame[n - 2] = crc & 0xFF;
        frame[n - 1] = crc >> 8;
    }
    for (size_t i = 0; i < n; i++) {
        at += char_ns(&wire.tios);
        wire.arrival_ns.push_back(at);
    }
}

/*
 * Whether the bytes that have arrived by now came without a silence between
 * them for at least the time a run waits for silence before it gives up.
 */
bool line_babbled()
{
    size_t k = wire.input_pos + input_arrived();
    if (k == 0 || wire.now_ns - wire.arrival_ns[k - 1] >= silence_ns(&wire.tios))
        return false;
    size_t first = k - 1;
    while (first > 0 &&
           wire.arrival_ns[first] - wire.arrival_ns[first - 1] < silence_ns(&wire.tios))
        first--;
    return wire.now_ns - (wire.arrival_ns[first] - char_ns(&wire.tios)) >= babble_ns;
}

/* The trace that tells two runs of one input apart. */
void trace(const char *fmt, ...) // NOLINT(cert-dcl50-cpp): printf's formats, for vsnprintf
{
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): clang 14 misses the va_start
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    wire.trace += text;
}

int open_line(const char *path, int flags)
{
    if (strcmp(path, line_path) != 0)
        return -2;
    wire.quiet_since_ns = virtual_now_ns();
    trace("o%lld ", virtual_now_ns() - start_ns);
    /* A real descriptor, so that its number is unique and close() works. */
    int fd = __real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
    if (fd >= 0)
        wire.fds.push_back(fd);
    return fd;
}

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_reply_path: %s\n", what);
    abort();
}

/*
 * When the run lets go of the line: how long after its last request, its
 * reply's time-out or the last byte it read. The guard and the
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
    const struct termios *t = &wire.request_tios;
    long long quiet = wire.quiet_since_ns + silence_ns(t);
    /* A line that has hung up ends a hold: nobody can use it. */
    bool hung_up = wire.end == line_end::end_of_file || wire.end == line_end::io_error;

    if (wire.requests == 0)
        return;
    if (wire.broadcast) {
        long long end = wire.request_ns + 200 * ms +
                        static_cast<long long>(wire.request_len) * 11 * 1000000000LL / baud_of(t);
        if (now < end && !hung_up)
            fail("a broadcast's line let go before its frame and the turnaround were over");
        if (now > std::max(end, quiet) + ms)
            fail("a broadcast's line held long after the turnaround");
    } else if (wire.timed_out_ns >= 0) {
        long long end = wire.timed_out_ns + 500 * ms;
        if (now < end && !hung_up)
            fail("the line let go before the guard after a time-out was over");
        if (now > std::max(end, quiet) + ms)
            fail("the line held long after the guard after a time-out");
    } else if (now - wire.active_ns > ms) {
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
    if (req[0] != wire.slave)
        fail("a request to another slave");
}

} // namespace

// NOLINTBEGIN(bugprone-reserved-identifier): the names --wrap calls instead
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
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): as in trace()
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
        trace("c%lld ", virtual_now_ns() - start_ns);
        for (auto it = wire.fds.begin(); it != wire.fds.end(); ++it) {
            if (*it == fd) {
                wire.fds.erase(it);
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
    size_t k = input_arrived();
    if (k == 0 && input_left() == 0) {
        switch (wire.end) {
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
    if (k == 0) {
        errno = EAGAIN;
        return -1;
    }
    if (k > n)
        k = n;
    if (wire.chunk != 0 && k > wire.chunk)
        k = wire.chunk;
    memcpy(buf, wire.input.data() + wire.input_pos, k);
    wire.input_pos += k;
    wire.quiet_since_ns = virtual_now_ns();
    wire.active_ns = wire.quiet_since_ns;
    return static_cast<ssize_t>(k);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    if (!is_line_fd(fd))
        return __real_write(fd, buf, n);
    const uint8_t *req = static_cast<const uint8_t *>(buf);
    check_request(req, n);
    /* A line that has hung up has no silence to keep. */
    if ((wire.end == line_end::silence || wire.end == line_end::interrupted_silence) &&
        virtual_now_ns() - wire.quiet_since_ns < silence_ns(&wire.tios) && !line_babbled())
        fail("a request less than 3.5 characters after the previous frame");
    trace("w%lld:", virtual_now_ns() - start_ns);
    for (size_t i = 0; i < n; i++)
        trace("%02x", req[i]);
    trace(" ");
    if (wire.requests < 2)
        send_part(wire.parts[wire.requests], wire.part_len[wire.requests]);
    wire.requests++;
    wire.request_ns = wire.active_ns = virtual_now_ns();
    wire.request_len = n;
    wire.request_tios = wire.tios;
    wire.broadcast = req[0] == 0;
    wire.awaiting_reply = !wire.broadcast;
    wire.timed_out_ns = -1;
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

    if (wire.end == line_end::interrupted_silence && !wire.interrupted) {
        wire.interrupted = true;
        errno = EINTR;
        return -1;
    }
    wire.interrupted = false;

    /*
     * Ready once a byte has arrived, or at once on a line that has hung up
     * and has nothing left to deliver; otherwise the wait ends when the next
     * byte arrives or the time-out is over.
     */
    bool hung_up = wire.end == line_end::end_of_file || wire.end == line_end::io_error;
    bool ready = input_arrived() > 0 || (hung_up && input_left() == 0);
    long long wait_ns = tv ? tv->tv_sec * 1000000000LL + tv->tv_usec * 1000LL : -1;
    long long waited_ns = 0;
    if (!ready && input_left() > 0) {
        long long next = wire.arrival_ns[wire.input_pos] - wire.now_ns;
        if (wait_ns < 0 || next <= wait_ns) {
            waited_ns = next;
            ready = true;
        }
    }
    if (!ready)
        waited_ns = wait_ns < 0 ? 0 : wait_ns;
    advance_clock(waited_ns);
    if (tv) {
        long long left = ready ? wait_ns - waited_ns : 0;
        tv->tv_sec = static_cast<time_t>(left / 1000000000LL);
        tv->tv_usec = static_cast<suseconds_t>(left % 1000000000LL / 1000);
    }
    /* libmodbus's response and byte time-outs are 0.5 s each. */
    if (!ready && wire.awaiting_reply && wait_ns >= 500000000LL) {
        wire.awaiting_reply = false;
        wire.timed_out_ns = wire.active_ns = virtual_now_ns();
    }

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
    /* A wait of the run's own, for silence, is no part of an exchange. */
    if (ready)
        wire.active_ns = virtual_now_ns();
    return count;
}

int __wrap_tcgetattr(int fd, struct termios *t)
{
    if (!is_line_fd(fd))
        return __real_tcgetattr(fd, t);
    *t = wire.tios;
    return 0;
}

int __wrap_tcsetattr(int fd, int action, const struct termios *t)
{
    if (!is_line_fd(fd))
        return __real_tcsetattr(fd, action, t);
    wire.tios = *t;
    return 0;
}

int __wrap_tcflush(int fd, int queue)
{
    if (!is_line_fd(fd))
        return __real_tcflush(fd, queue);
    if (queue == TCIFLUSH || queue == TCIOFLUSH)
        wire.input_pos += input_arrived();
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
    if (!in_run ||
        (clock != CLOCK_MONOTONIC && clock != CLOCK_MONOTONIC_RAW && clock != CLOCK_BOOTTIME))
        return __real_clock_gettime(clock, ts);
    ts->tv_sec = static_cast<time_t>(wire.now_ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(wire.now_ns % 1000000000LL);
    return 0;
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
// NOLINTEND(bugprone-reserved-identifier)

namespace {

struct run_result {
    int requests;
    size_t unread;
    std::string trace;
};

/*
 * A new line for every input, and nothing of the last run left: the clock
 * at its start, the programs' stop flag, standard output's error state and
 * the signal dispositions they set. The line's buffers keep their room, so
 * that runs do not allocate for it.
 */
void reset_line()
{
    line_state fresh;
    fresh.fds.swap(wire.fds);
    fresh.input.swap(wire.input);
    fresh.arrival_ns.swap(wire.arrival_ns);
    fresh.trace.swap(wire.trace);
    fresh.fds.clear();
    fresh.input.clear();
    fresh.arrival_ns.clear();
    fresh.trace.clear();
    wire = std::move(fresh);
    wire.tios.c_iflag = ICRNL | IXON;
    wire.tios.c_oflag = OPOST | ONLCR;
    wire.tios.c_cflag = CS8 | CREAD | HUPCL;
    wire.tios.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK;
    cfsetspeed(&wire.tios, B9600);
    stop_signal = 0;
    clearerr(stdout);
    errno = 0;
}

const int signals_set[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGALRM};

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
    reset_line();
    wire.fix_crc = header[7] & 1;
    wire.chunk = chunks[(header[0] >> 4) & 3];
    wire.end = static_cast<line_end>(header[0] >> 6);
    wire.slave = header[1] % 248;
    unsigned address = (header[2] << 8) | header[3];
    unsigned value = (header[4] << 8) | header[5];
    size_t first = write ? header[6] : len;
    if (first > len)
        first = len;
    wire.parts[0] = bytes;
    wire.part_len[0] = first;
    wire.parts[1] = bytes + first;
    wire.part_len[1] = len - first;

    std::string args[] = {write ? "rtu_write_reg" : "rtu_read_reg",
                          line_path,
                          std::to_string(baud),
                          std::to_string(wire.slave),
                          std::to_string(address),
                          std::to_string(value)};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                    args[4].data(), args[5].data(), nullptr};

    struct sigaction saved[sizeof(signals_set) / sizeof(signals_set[0])];
    for (size_t i = 0; i < sizeof(signals_set) / sizeof(signals_set[0]); i++)
        sigaction(signals_set[i], nullptr, &saved[i]);
    int status;
    in_run = true;
    if (write) {
        status = rtu_write_reg_main(6, argv);
    } else {
        argv[5] = nullptr;
        status = rtu_read_reg_main(5, argv);
    }
    in_run = false;
    fflush(stdout);
    for (size_t i = 0; i < sizeof(signals_set) / sizeof(signals_set[0]); i++)
        sigaction(signals_set[i], &saved[i], nullptr);

    if (!wire.fds.empty())
        fail("the run left a descriptor of the line open");
    trace("s%d", status);
    return {wire.requests, input_left(), wire.trace};
}

/* A run that never reaches the scripted line would fuzz nothing: a call on
 * the device that is not wrapped fails this at start-up. */
void check_harness()
{
    const uint8_t read_ok[] = {0x00, 1, 0, 0, 0, 0, 0, 0, 0x01, 0x03, 0x02, 0x04, 0xD2, 0x3A, 0xD9};
    const uint8_t write_ok[] = {0x01, 1,    0,    0,    0x04, 0xD2, 8,    0,
                                0x01, 0x06, 0x00, 0x00, 0x04, 0xD2, 0x0B, 0x57,
                                0x01, 0x03, 0x02, 0x04, 0xD2, 0x3A, 0xD9};
    run_result first = run_input(read_ok, sizeof(read_ok));
    if (first.requests != 1 || first.unread != 0)
        fail("rtu_read_reg did not read its reply from the scripted line");
    run_result r = run_input(write_ok, sizeof(write_ok));
    if (r.requests != 2 || r.unread != 0)
        fail("rtu_write_reg did not read its replies from the scripted line");
    if (run_input(read_ok, sizeof(read_ok)).trace != first.trace)
        fail("a run after another went otherwise than the same run alone");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* Room enough that runs do not allocate for the line. */
    wire.fds.reserve(16);
    wire.input.reserve(1 << 16);
    wire.arrival_ns.reserve(1 << 16);
    wire.trace.reserve(1 << 12);
    const char *repeat = getenv("FUZZ_REPLY_REPEAT");
    repeat_runs = repeat && strcmp(repeat, "1") == 0;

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
    run_result r = run_input(data, size);
    if (repeat_runs) {
        run_result again = run_input(data, size);
        if (again.trace != r.trace) {
            fprintf(stderr, "fuzz_reply_path: first run:  %s\nfuzz_reply_path: second run: %s\n",
                    r.trace.c_str(), again.trace.c_str());
            fail("an input gave another result when it ran again");
        }
    }
    return 0;
}
