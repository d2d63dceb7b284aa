/*
 * rtu_read_reg and rtu_write_reg: read one holding register of a Modbus RTU
 * slave, or write one and read it back. Both programs are built from this
 * file; RTU_WRITE_REG selects the write-and-verify variant.
 */

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <modbus.h>
#include <regex.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

/* The earliest moment the next frame may go out on the line. */
struct line_timing {
    long silence_us; /* 3.5 characters */
    struct timespec quiet_until;
};

static int is_hex_string(const char *str)
{
    regex_t regex;
    int ret;

    ret = regcomp(&regex, "^(0x|0X)[0-9a-fA-F]+$", REG_EXTENDED);
    if (ret != 0) {
        puts("Failed to compile regex");
        return 0;
    }
    ret = regexec(&regex, str, 0, nullptr, 0);
    regfree(&regex);
    return ret == 0;
}

/*
 * atoi() with defined results beyond the int range: they saturate, as the
 * 32-bit C library of the boards does, on every architecture.
 */
static int decimal_int(const char *str)
{
    long n = strtol(str, nullptr, 10);

    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

/*
 * Hexadecimal text is taken as a 32-bit pattern, so 0xFFFFFFFF is -1; more
 * than 32 bits saturate to that pattern instead of wrapping.
 */
static int hex_or_decimal_int(const char *str)
{
    if (!is_hex_string(str))
        return decimal_int(str);

    unsigned long n = strtoul(str, nullptr, 16);
    if (n > UINT_MAX)
        n = UINT_MAX;
    return static_cast<int>(static_cast<unsigned int>(n));
}

/*
 * A slave must be given as a decimal number from 0 to 247. Text without
 * digits, or written in hexadecimal, would silently become 0: the broadcast
 * address, which every slave on the line obeys.
 */
static bool is_valid_slave(const char *str, int slave)
{
    while (*str == ' ' || (*str >= '\t' && *str <= '\r'))
        str++;
    if (*str == '+' || *str == '-')
        str++;
    if (*str < '0' || *str > '9')
        return false;
    if (str[0] == '0' && (str[1] == 'x' || str[1] == 'X'))
        return false;
    return slave >= 0 && slave <= 247;
}

/*
 * Two runs on one line at the same time read each other's replies, so runs
 * take turns through an advisory lock on a descriptor of their own. It is
 * taken before libmodbus saves and sets the line's settings, and held until
 * it has put them back: the settings belong to the device, not to one open
 * file. A run that cannot get the lock within 5 s gives up with EBUSY rather
 * than wait for ever. Where the device cannot be locked at all, the run goes
 * on without the lock.
 */
static int lock_line(int fd)
{
    const struct timespec step = {0, 10 * 1000 * 1000};

    for (int waited_ms = 0; flock(fd, LOCK_EX | LOCK_NB) == -1; waited_ms += 10) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return 0;
        if (waited_ms >= 5000) {
            errno = EBUSY;
            return -1;
        }
        nanosleep(&step, nullptr);
    }
    return 0;
}

/*
 * Frames are separated by at least 3.5 characters of silence: 11 bits each
 * up to 19200 baud, a fixed 1.75 ms above (Modbus over serial line V1.02,
 * 2.5.1.1). The speed is read back from the line because libmodbus runs a
 * rate it has no setting for at 9600.
 */
static long silent_interval_us(int fd)
{
    static const struct {
        speed_t code;
        long baud;
    } slow[] = {{B110, 110},   {B300, 300},   {B600, 600},   {B1200, 1200},
                {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}};
    struct termios tios;
    speed_t speed = tcgetattr(fd, &tios) == 0 ? cfgetospeed(&tios) : B9600;

    for (const auto &s : slow)
        if (s.code == speed)
            return 3500000L * 11 / s.baud;
    return 1750;
}

static void hold_line(struct line_timing *t, long us)
{
    clock_gettime(CLOCK_MONOTONIC, &t->quiet_until);
    t->quiet_until.tv_sec += us / 1000000;
    t->quiet_until.tv_nsec += us % 1000000 * 1000;
    if (t->quiet_until.tv_nsec >= 1000000000) {
        t->quiet_until.tv_sec++;
        t->quiet_until.tv_nsec -= 1000000000;
    }
}

/*
 * Any reply, a faulty one too, ends a frame on the line. A time-out needs no
 * more silence: the line has been quiet for 0.5 s. errno is kept for the
 * failure line.
 */
static void note_reply(struct line_timing *t, int rc)
{
    if (rc == -1 && errno == ETIMEDOUT)
        return;
    hold_line(t, t->silence_us);
}

static void wait_for_silence(const struct line_timing *t)
{
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t->quiet_until, nullptr) ==
           EINTR) {
    }
}

#ifdef RTU_WRITE_REG
/*
 * No slave answers a broadcast, and libmodbus would wait for a reply. The
 * request is sent as it is, and the line then stays quiet while it goes out
 * and for the turnaround delay, in which the slaves carry it out.
 */
static int broadcast_write_register(modbus_t *ctx, int address, int value,
                                    struct line_timing *t)
{
    const long turnaround_us = 200 * 1000;
    const uint8_t req[] = {MODBUS_BROADCAST_ADDRESS, MODBUS_FC_WRITE_SINGLE_REGISTER,
                           static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                           static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};

    if (modbus_send_raw_request(ctx, req, sizeof(req)) == -1)
        return -1;
    /*
     * The frame is the request and its CRC. A character is 2/7 of the silence
     * up to 19200 baud and less above, so this errs on the long side there.
     */
    hold_line(t, (sizeof(req) + 2) * t->silence_us * 2 / 7 + turnaround_us);
    return 1;
}

/* Returns 1 when the write was confirmed, so that the register is read back. */
static int write_step(modbus_t *ctx, int slave, int address, int value,
                      struct line_timing *t)
{
    int rc;

    if (slave == MODBUS_BROADCAST_ADDRESS) {
        if (broadcast_write_register(ctx, address, value, t) == -1)
            printf("Write register failed: %s\n", modbus_strerror(errno));
        else
            printf("Write register broadcast: no slave answers, so it is not read back\n");
        return 0;
    }
    rc = modbus_write_register(ctx, address, static_cast<uint16_t>(value));
    note_reply(t, rc);
    if (rc != 1) {
        printf("Write register failed: %s\n", modbus_strerror(errno));
        return 0;
    }
    wait_for_silence(t);
    return 1;
}
#endif

/*
 * A closed standard descriptor would be reused for the line, and what the
 * run prints would go out on the bus. Read-only /dev/null in its place fails
 * writes just as a closed descriptor does.
 */
static void hold_standard_fds(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (fcntl(fd, F_GETFD) == -1)
            open("/dev/null", O_RDONLY);
}

/*
 * A result line that never reached its reader must not look like success,
 * so standard output is checked before the run ends.
 */
static int checked_exit(const char *name, int status)
{
    if (fflush(stdout) == 0 && !ferror(stdout))
        return status;
    fprintf(stderr, "%s: cannot write standard output: %s\n", name, strerror(errno));
    return status == 0 ? 1 : status;
}

int main(int argc, char *argv[])
{
    char buf[200];
    modbus_t *ctx;
    uint16_t tab_reg[32];
    int baud, slave, address, rc, line_fd;
    int status = 0;
    struct line_timing timing = {};
    const char *name = argc > 0 ? argv[0] : "";

    hold_standard_fds();
#ifdef RTU_WRITE_REG
    const int lowest_slave = MODBUS_BROADCAST_ADDRESS;
    if (argc != 6) {
        printf("Usage: %s <device> <baud> <slave> <address> <value> \n", name);
        printf("Example: %s /dev/ttyUSB0 9600 1 0 0\n", name);
        return checked_exit(name, -1);
    }
#else
    /* Every slave would answer a broadcast read at once. */
    const int lowest_slave = 1;
    if (argc != 5) {
        printf("Usage: %s <device> <baud> <slave> <address>\n", name);
        printf("Example: %s /dev/ttyUSB0 9600 1 0\n", name);
        return checked_exit(name, -1);
    }
#endif

    baud = decimal_int(argv[2]);
    slave = decimal_int(argv[3]);
    address = hex_or_decimal_int(argv[4]);
#ifdef RTU_WRITE_REG
    int value = hex_or_decimal_int(argv[5]);
#endif

    if (!is_valid_slave(argv[3], slave) || slave < lowest_slave) {
        printf("Invalid slave number: %s\n",
               lowest_slave ? "a read needs one slave, give 1 to 247 in decimal"
                            : "give 0 to 247 in decimal");
        return checked_exit(name, -1);
    }
    /* A path cut short could name another device. */
    if (strlen(argv[1]) >= sizeof(buf)) {
        printf("Device path too long: at most %zu characters\n", sizeof(buf) - 1);
        return checked_exit(name, -1);
    }

    memset(buf, 0, sizeof(buf));
    snprintf(buf, sizeof(buf), "%s", argv[1]);
    ctx = modbus_new_rtu(buf, baud, 'N', 8, 1);
    if (ctx == nullptr) {
        printf("Unable to create the libmodbus context");
        return checked_exit(name, -1);
    }
    /* O_NONBLOCK: no wait for a modem's carrier just to take the lock. */
    line_fd = open(buf, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line_fd == -1 || lock_line(line_fd) == -1 || modbus_connect(ctx) == -1) {
        printf("Connection failed: %s", modbus_strerror(errno));
        if (line_fd != -1)
            close(line_fd);
        modbus_free(ctx);
        return checked_exit(name, -1);
    }
    timing.silence_us = silent_interval_us(modbus_get_socket(ctx));
    modbus_set_response_timeout(ctx, 0, 500000);
    /* Without a slave, libmodbus aborts when it builds the request. */
    if (modbus_set_slave(ctx, slave) == -1) {
        printf("Invalid slave number: %s\n", modbus_strerror(errno));
        status = -1;
        goto close;
    }

#ifdef RTU_WRITE_REG
    if (!write_step(ctx, slave, address, value, &timing))
        goto close;
#endif
    rc = modbus_read_registers(ctx, address, 1, tab_reg);
    note_reply(&timing, rc);
    if (rc == 1)
        printf("Read register: %d\n", tab_reg[0]);
    else
        printf("Read register failed: %s\n", modbus_strerror(errno));

close:
    /* The next run, which may be waiting for the lock, starts on a silent line. */
    wait_for_silence(&timing);
    modbus_close(ctx);
    modbus_free(ctx);
    close(line_fd);
    return checked_exit(name, status);
}
