/*
 * rtu_sim_slave: a simulated Modbus RTU slave on a pseudo-terminal, for trying
 * the register tools without hardware and for testing them. It holds 65536
 * holding registers, answers Read Holding Registers (3) and Write Single
 * Register (6), and can be told to misbehave in one chosen way. It has its
 * own CRC-16 and framing, independent of libmodbus.
 *
 * It prints the path of its terminal on the first line of standard output and
 * serves until it is stopped. Its log has a line per request: the line's
 * speed and framing as the client set them, the bytes, and the silence in
 * milliseconds between the previous frame on the line and the request ("-"
 * for the first).
 */

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "crc16.h"

enum class fault_kind {
    none,
    exception,    /* answer with exception code N */
    bad_crc,      /* spoil the CRC */
    other_slave,  /* answer as slave number + 1 */
    count,        /* read reply with a byte count of N (and N data bytes) */
    function,     /* answer with function code N (an exception from 0x80) */
    echo_value,   /* write reply repeating value + 1 */
    echo_address, /* write reply repeating address + 1 */
    silent,       /* never answer */
    delay,        /* wait N ms before the reply, as a slow slave does */
    pause,        /* stop for N ms after the third byte of the reply */
    trickle,      /* send the reply one byte every N ms */
    split,        /* send the reply one byte per write */
    garbage,      /* send N bytes of noise instead of the reply */
    leftover,     /* send the previous reply before this one */
    limit,        /* store at most N, but echo the request */
    hangup,       /* close the line on receiving a request */
    echo,         /* the line echoes every request back, ahead of any reply */
};

/* What a fault changes: what the reply says, how it is sent, or the line. */
enum class fault_role { reply, delivery, line };

struct fault_name {
    const char *name;
    fault_kind kind;
    bool has_arg;
    fault_role role;
};

static const fault_name fault_names[] = {
    {"none", fault_kind::none, false, fault_role::reply},
    {"exception", fault_kind::exception, true, fault_role::reply},
    {"bad-crc", fault_kind::bad_crc, false, fault_role::reply},
    {"other-slave", fault_kind::other_slave, false, fault_role::reply},
    {"count", fault_kind::count, true, fault_role::reply},
    {"function", fault_kind::function, true, fault_role::reply},
    {"echo-value", fault_kind::echo_value, false, fault_role::reply},
    {"echo-address", fault_kind::echo_address, false, fault_role::reply},
    {"silent", fault_kind::silent, false, fault_role::reply},
    {"delay", fault_kind::delay, true, fault_role::delivery},
    {"pause", fault_kind::pause, true, fault_role::delivery},
    {"trickle", fault_kind::trickle, true, fault_role::delivery},
    {"split", fault_kind::split, false, fault_role::delivery},
    {"garbage", fault_kind::garbage, true, fault_role::reply},
    {"leftover", fault_kind::leftover, false, fault_role::reply},
    {"limit", fault_kind::limit, true, fault_role::reply},
    {"hangup", fault_kind::hangup, false, fault_role::reply},
    {"echo", fault_kind::echo, false, fault_role::line},
};

struct options {
    int slave = 1;
    fault_kind fault = fault_kind::none; /* what the reply says */
    long fault_arg = 0;
    fault_kind delivery = fault_kind::none; /* how it is sent: delay, pause, trickle, split */
    long delivery_arg = 0;
    int fault_function = 0; /* 0: every function */
    int log_fd = -1;
    bool paced = false;  /* reply bytes leave one character time apart */
    bool strict = false; /* ignore requests sent less than 3.5 characters after a frame */
    bool fresh = false;  /* leave the line in a freshly opened terminal's settings */
    bool echo = false;   /* every request comes back to its sender (-f echo) */
};

/* What the line has carried, as a slave on a real wire would see it. */
struct line_history {
    struct timespec frame_end; /* last byte of the previous frame, either way */
    bool seen_frame = false;
};

static void append_crc(std::vector<uint8_t> &frame)
{
    uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(crc & 0xFF);
    frame.push_back(crc >> 8);
}

static void usage(void)
{
    fprintf(stderr, "usage: rtu_sim_slave [-pSt] [-s slave] [-l log] [-r address=value]...\n"
                    "                     [-f fault[:arg]]... [-F function]\n"
                    "  -s  slave number to answer as (default 1)\n"
                    "  -l  log each request to this file (- for standard output)\n"
                    "  -r  set a holding register\n"
                    "  -f  misbehave; -F  only for this function code\n"
                    "  -p  pace replies: one byte per character time at the client's baud\n"
                    "  -S  strict: ignore a request sent less than 3.5 characters after a frame\n"
                    "  -t  leave the line in a freshly opened terminal's settings, not raw\n"
                    "faults:");
    for (const auto &f : fault_names)
        fprintf(stderr, " %s%s", f.name, f.has_arg ? ":N" : "");
    fprintf(stderr, "\n");
    exit(2);
}

static bool parse_fault(const char *text, options &opt)
{
    const char *colon = strchr(text, ':');
    size_t len = colon ? static_cast<size_t>(colon - text) : strlen(text);

    for (const auto &f : fault_names) {
        if (strlen(f.name) != len || strncmp(f.name, text, len) != 0)
            continue;
        if (f.has_arg != (colon != nullptr))
            return false;
        long arg = colon ? strtol(colon + 1, nullptr, 0) : 0;
        switch (f.role) {
        case fault_role::delivery:
            opt.delivery = f.kind;
            opt.delivery_arg = arg;
            break;
        case fault_role::line:
            opt.echo = true;
            break;
        case fault_role::reply:
            opt.fault = f.kind;
            opt.fault_arg = arg;
            break;
        }
        return true;
    }
    return false;
}

static void write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

static struct timespec now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

static double ms_between(const struct timespec &from, const struct timespec &to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) * 1e3 +
           static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e6;
}

/* The client's line speed, or 0 when it is none of the usual ones. */
static unsigned line_baud(int line_fd)
{
    static const struct {
        speed_t code;
        unsigned baud;
    } speeds[] = {{B110, 110},       {B300, 300},      {B600, 600},       {B1200, 1200},
                  {B2400, 2400},     {B4800, 4800},    {B9600, 9600},     {B19200, 19200},
                  {B38400, 38400},   {B57600, 57600},  {B115200, 115200}, {B230400, 230400},
                  {B460800, 460800}, {B921600, 921600}};
    struct termios t;

    if (tcgetattr(line_fd, &t) != 0)
        return 0;
    for (const auto &e : speeds)
        if (e.code == cfgetospeed(&t))
            return e.baud;
    return 0;
}

/*
 * 3.5 characters of 11 bits up to 19200 baud, 1.75 ms above. The slave
 * states the rule itself rather than sharing the tool's or the tests': it
 * is an independent judge of the silence a program keeps.
 */
static double frame_gap_ms(int line_fd)
{
    unsigned baud = line_baud(line_fd);
    return baud > 19200 ? 1.75 : 3.5 * 11 * 1000 / (baud ? baud : 9600);
}

/* The line settings the program under test chose, the bytes it sent and the
 * silence before them. */
static void log_request(int log_fd, int line_fd, const uint8_t *p, size_t n, double silence_ms)
{
    struct termios t = {};
    char parity = '?';
    int bits = 0;

    if (log_fd < 0)
        return;
    if (tcgetattr(line_fd, &t) == 0) {
        switch (t.c_cflag & CSIZE) {
        case CS5:
            bits = 5;
            break;
        case CS6:
            bits = 6;
            break;
        case CS7:
            bits = 7;
            break;
        default:
            bits = 8;
            break;
        }
        parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    }
    char line[1024];
    int len = snprintf(line, sizeof(line), "%u %d%c%d ", line_baud(line_fd), bits, parity,
                       (t.c_cflag & CSTOPB) ? 2 : 1);
    for (size_t i = 0; i < n && len < static_cast<int>(sizeof(line)) - 32; i++)
        len += snprintf(line + len, sizeof(line) - len, "%02x", p[i]);
    if (silence_ms < 0)
        len += snprintf(line + len, sizeof(line) - len, " -\n");
    else
        len += snprintf(line + len, sizeof(line) - len, " %.3f\n", silence_ms);
    write_all(log_fd, reinterpret_cast<uint8_t *>(line), static_cast<size_t>(len));
}

/* Builds the answer to one well-formed request, without its CRC. */
static std::vector<uint8_t> answer(const uint8_t *req, size_t n, uint16_t *regs)
{
    std::vector<uint8_t> rsp = {req[0], req[1]};
    int function = req[1];
    unsigned address = (req[2] << 8) | req[3];
    unsigned word = (req[4] << 8) | req[5];

    if (n != 6 || (function != 3 && function != 6)) {
        rsp[1] |= 0x80;
        rsp.push_back(1);
        return rsp;
    }
    if (function == 3) {
        if (word < 1 || word > 125) {
            rsp[1] |= 0x80;
            rsp.push_back(3);
        } else if (address + word > 65536) {
            rsp[1] |= 0x80;
            rsp.push_back(2);
        } else {
            rsp.push_back(static_cast<uint8_t>(word * 2));
            for (unsigned i = 0; i < word; i++) {
                rsp.push_back(regs[address + i] >> 8);
                rsp.push_back(regs[address + i] & 0xFF);
            }
        }
        return rsp;
    }
    regs[address] = static_cast<uint16_t>(word);
    rsp.insert(rsp.end(), req + 2, req + 6);
    return rsp;
}

/*
 * Writes bytes to the line, each after one character time when paced, as a
 * UART hands them over. Returns when the last byte was handed over: a client
 * cannot have it earlier.
 */
static struct timespec emit(int fd, const uint8_t *p, size_t n, long char_ns)
{
    struct timespec at = now();

    if (char_ns == 0) {
        write_all(fd, p, n);
        return at;
    }
    for (size_t i = 0; i < n; i++) {
        at.tv_nsec += char_ns;
        at.tv_sec += at.tv_nsec / 1000000000;
        at.tv_nsec %= 1000000000;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
        write_all(fd, p + i, 1);
    }
    return at;
}

static struct timespec send_reply(int fd, const std::vector<uint8_t> &frame, fault_kind delivery,
                                  long ms, long char_ns)
{
    struct timespec end = now();

    switch (delivery) {
    case fault_kind::delay:
        sleep_ms(ms);
        return emit(fd, frame.data(), frame.size(), char_ns);
    case fault_kind::pause:
        emit(fd, frame.data(), 3, char_ns);
        sleep_ms(ms);
        return emit(fd, frame.data() + 3, frame.size() - 3, char_ns);
    case fault_kind::trickle:
    case fault_kind::split:
        for (size_t i = 0; i < frame.size(); i++) {
            if (i > 0 && delivery == fault_kind::trickle)
                sleep_ms(ms);
            end = emit(fd, &frame[i], 1, char_ns);
        }
        return end;
    default:
        return emit(fd, frame.data(), frame.size(), char_ns);
    }
}

/* One character at the client's speed and framing, in nanoseconds. */
static long char_time_ns(int line_fd)
{
    struct termios t;
    unsigned baud = line_baud(line_fd);
    long bits = 10;

    if (tcgetattr(line_fd, &t) == 0)
        bits = 2 + ((t.c_cflag & CSIZE) == CS7 ? 7 : 8) + ((t.c_cflag & PARENB) ? 1 : 0) +
               ((t.c_cflag & CSTOPB) ? 1 : 0);
    return bits * 1000000000L / (baud ? baud : 9600);
}

static bool crc_ok(const uint8_t *p, size_t n)
{
    return n >= 4 && crc16(p, n - 2) == (p[n - 2] | (p[n - 1] << 8));
}

/*
 * Reads one request: the bytes that arrive until the line has been quiet
 * for a while, which is how RTU delimits frames, or until they end in a
 * matching CRC, so that a well-formed request is answered at once. Returns
 * 0 at end of input.
 */
static size_t read_frame(int fd, uint8_t *buf, size_t size, struct timespec *first)
{
    size_t n = 0;
    struct pollfd pfd = {fd, POLLIN, 0};

    for (;;) {
        int rc = poll(&pfd, 1, n == 0 ? -1 : 20);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return n;
        if (n == 0)
            *first = now();
        ssize_t r = read(fd, buf + n, size - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return n;
        n += static_cast<size_t>(r);
        if (n == size || crc_ok(buf, n))
            return n;
    }
}

/* Notes where a request's frame began and ended; returns the silence before
 * it in milliseconds, -1 for the line's first frame. */
static double note_request(line_history *line, const struct timespec &first)
{
    double silence = line->seen_frame ? ms_between(line->frame_end, first) : -1;
    line->frame_end = now();
    line->seen_frame = true;
    return silence;
}

/*
 * An RS-485 receiver left on while the master transmits hands it its own
 * request back, whoever the request is for: on the wire the echo is over
 * before any slave can answer, so it goes out alone when no reply follows,
 * and in one write with the reply when one does.
 */
static void echo_alone(int master, const uint8_t *req, size_t n, const options &opt)
{
    if (opt.echo)
        write_all(master, req, n);
}

static bool ignores(const uint8_t *req, size_t n, double silence, int line_fd, const options &opt)
{
    /* A strict slave takes a request that follows a frame too soon as part of it. */
    if (opt.strict && silence >= 0 && silence < frame_gap_ms(line_fd))
        return true;
    /* A real slave ignores frames that are damaged or meant for others. */
    return !crc_ok(req, n) || (req[0] != opt.slave && req[0] != 0);
}

/* A slave that refuses a request leaves its registers alone. */
static std::vector<uint8_t> carry_out(const uint8_t *req, size_t n, uint16_t *regs,
                                      fault_kind fault, const options &opt)
{
    if (fault == fault_kind::exception)
        return {req[0], static_cast<uint8_t>(req[1] | 0x80), static_cast<uint8_t>(opt.fault_arg)};
    return answer(req, n - 2, regs);
}

/* What the faults that change the reply's fields make of it. */
static void misreport(std::vector<uint8_t> &rsp, const uint8_t *req, uint16_t *regs,
                      fault_kind fault, const options &opt)
{
    int function = req[1];

    switch (fault) {
    case fault_kind::other_slave:
        rsp[0] = static_cast<uint8_t>(opt.slave + 1);
        break;
    case fault_kind::count:
        if (function != 3)
            break;
        rsp.resize(2);
        rsp.push_back(static_cast<uint8_t>(opt.fault_arg));
        rsp.insert(rsp.end(), static_cast<size_t>(opt.fault_arg), 0x00);
        break;
    case fault_kind::function:
        /* An exception code is all an exception reply carries. */
        if (opt.fault_arg & 0x80) {
            rsp.resize(2);
            rsp.push_back(2);
        }
        rsp[1] = static_cast<uint8_t>(opt.fault_arg);
        break;
    case fault_kind::echo_value:
        if (rsp.size() == 6)
            rsp[5]++;
        break;
    case fault_kind::echo_address:
        if (rsp.size() == 6)
            rsp[3]++;
        break;
    case fault_kind::limit:
        if (function == 6 && rsp.size() == 6) {
            uint16_t asked = (req[4] << 8) | req[5];
            regs[(req[2] << 8) | req[3]] =
                asked > opt.fault_arg ? static_cast<uint16_t>(opt.fault_arg) : asked;
        }
        break;
    default:
        break;
    }
}

/* The reply's CRC, spoilt by bad-crc; garbage sends noise instead. */
static void frame_reply(std::vector<uint8_t> &rsp, fault_kind fault, const options &opt,
                        uint32_t *noise)
{
    append_crc(rsp);
    if (fault == fault_kind::bad_crc)
        rsp.back() ^= 0xFF;
    if (fault == fault_kind::garbage) {
        rsp.clear();
        for (long i = 0; i < opt.fault_arg; i++) {
            *noise = *noise * 1103515245 + 12345;
            rsp.push_back(static_cast<uint8_t>(*noise >> 16));
        }
    }
}

/* Sends the reply, after the previous one for leftover and after the echo
 * of the request; returns when its last byte was handed over. */
static struct timespec deliver(int master, int line_fd, const uint8_t *req, size_t n,
                               std::vector<uint8_t> &rsp, std::vector<uint8_t> *previous,
                               fault_kind fault, fault_kind delivery, const options &opt)
{
    long char_ns = opt.paced ? char_time_ns(line_fd) : 0;

    if (fault == fault_kind::leftover && !previous->empty())
        emit(master, previous->data(), previous->size(), char_ns);
    *previous = rsp;
    /* A slow or broken reply still follows an echo that came at once. */
    if (delivery != fault_kind::none)
        echo_alone(master, req, n, opt);
    else if (opt.echo)
        rsp.insert(rsp.begin(), req, req + n);
    return send_reply(master, rsp, delivery, opt.delivery_arg, char_ns);
}

static void serve(int master, int line_fd, uint16_t *regs, const options &opt)
{
    uint8_t req[512];
    std::vector<uint8_t> previous;
    uint32_t noise = 12345;
    line_history line;
    struct timespec first = {};
    size_t n;

    while ((n = read_frame(master, req, sizeof(req), &first)) > 0) {
        double silence = note_request(&line, first);
        log_request(opt.log_fd, line_fd, req, n, silence);
        if (ignores(req, n, silence, line_fd, opt)) {
            echo_alone(master, req, n, opt);
            continue;
        }
        bool faulty = opt.fault_function == 0 || opt.fault_function == req[1];
        fault_kind fault = faulty ? opt.fault : fault_kind::none;
        fault_kind delivery = faulty ? opt.delivery : fault_kind::none;
        if (fault == fault_kind::hangup) {
            echo_alone(master, req, n, opt);
            return;
        }
        std::vector<uint8_t> rsp = carry_out(req, n, regs, fault, opt);
        /* Broadcasts are carried out but never answered. */
        if (req[0] == 0 || fault == fault_kind::silent) {
            echo_alone(master, req, n, opt);
            continue;
        }
        misreport(rsp, req, regs, fault, opt);
        frame_reply(rsp, fault, opt, &noise);
        line.frame_end = deliver(master, line_fd, req, n, rsp, &previous, fault, delivery, opt);
    }
}

int main(int argc, char *argv[])
{
    options opt;
    static uint16_t regs[65536];
    int c;

    while ((c = getopt(argc, argv, "s:l:r:f:F:pSt")) != -1) {
        switch (c) {
        case 'p':
            opt.paced = true;
            break;
        case 'S':
            opt.strict = true;
            break;
        case 't':
            opt.fresh = true;
            break;
        case 's':
            opt.slave = atoi(optarg); // NOLINT(cert-err34-c): the tests give it numbers
            break;
        case 'l':
            opt.log_fd = strcmp(optarg, "-") == 0
                             ? STDOUT_FILENO
                             : open(optarg, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
            if (opt.log_fd < 0) {
                perror(optarg);
                return 1;
            }
            break;
        case 'r': {
            char *end;
            unsigned long address = strtoul(optarg, &end, 0);
            if (*end != '=' || address > 65535)
                usage();
            regs[address] = static_cast<uint16_t>(strtoul(end + 1, nullptr, 0));
            break;
        }
        case 'f':
            if (!parse_fault(optarg, opt))
                usage();
            break;
        case 'F':
            opt.fault_function = atoi(optarg); // NOLINT(cert-err34-c): as for -s
            break;
        default:
            usage();
        }
    }
    if (optind != argc)
        usage();

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("posix_openpt");
        return 1;
    }
    const char *path = ptsname(master);
    /*
     * Holding the terminal open keeps the line usable from one client to the
     * next: when the last one closes it, reads on the master fail with EIO.
     */
    int line_fd = path ? open(path, O_RDWR | O_NOCTTY) : -1;
    if (line_fd < 0) {
        perror("ptsname");
        return 1;
    }
    /* A fresh terminal is canonical, echoes and post-processes output. */
    if (!opt.fresh) {
        struct termios t;
        tcgetattr(line_fd, &t);
        cfmakeraw(&t);
        tcsetattr(line_fd, TCSANOW, &t);
    }

    printf("%s\n", path);
    fflush(stdout);
    signal(SIGPIPE, SIG_IGN);

    serve(master, line_fd, regs, opt);

    close(line_fd);
    close(master);
    return 0;
}
