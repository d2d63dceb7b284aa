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

#include <fcntl.h>
#include <modbus.h>
#include <regex.h>
#include <unistd.h>

#include "line.h"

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

#ifdef RTU_WRITE_REG
/*
 * No slave answers a broadcast, and libmodbus would wait for a reply. The
 * request is sent as it is, and the line then stays quiet while it goes out
 * and for the turnaround delay, in which the slaves carry it out.
 */
static int broadcast_write_register(modbus_t *ctx, int address, int value, struct line *l)
{
    const int64_t turnaround_ns = int64_t{200} * 1000 * 1000;
    const uint8_t req[] = {MODBUS_BROADCAST_ADDRESS,           MODBUS_FC_WRITE_SINGLE_REGISTER,
                           static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                           static_cast<uint8_t>(value >> 8),   static_cast<uint8_t>(value)};

    if (modbus_send_raw_request(ctx, req, sizeof(req)) == -1)
        return -1;
    /* The frame is the request and its CRC. */
    line_hold(l, static_cast<int64_t>(sizeof(req) + 2) * l->char_ns + turnaround_ns);
    return 1;
}

/* Returns 1 when the write was confirmed, so that the register is read back. */
static int write_step(modbus_t *ctx, int slave, int address, int value, struct line *l)
{
    int rc;

    line_before_request(l);
    if (stop_signal)
        return 0;
    if (slave == MODBUS_BROADCAST_ADDRESS) {
        rc = broadcast_write_register(ctx, address, value, l);
        if (stop_signal)
            return 0;
        if (rc == -1)
            printf("Write register failed: %s\n", modbus_strerror(errno));
        else
            printf("Write register broadcast: no slave answers, so it is not read back\n");
        return 0;
    }
    rc = modbus_write_register(ctx, address, static_cast<uint16_t>(value));
    line_after_exchange(l, rc);
    if (stop_signal)
        return 0;
    if (rc != 1) {
        printf("Write register failed: %s\n", modbus_strerror(errno));
        return 0;
    }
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
    /*
     * dup2() of a descriptor onto itself only checks that it is open. Unlike
     * fcntl(), which 64-bit file offsets bind to glibc 2.28's fcntl64, it
     * keeps the programs on the C libraries of older boards.
     */
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
        if (dup2(fd, fd) == -1 && errno == EBADF)
            open("/dev/null", O_RDONLY);
}

/*
 * A result line that never reached its reader must not look like success.
 * Standard output is checked once, before the run lets go of the line, so
 * that a guard after a time-out does not hold the line back either.
 */
static int checked_output(const char *name, int status)
{
    if (fflush(stdout) == 0 && !ferror(stdout))
        return status;
    fprintf(stderr, "%s: cannot write standard output: %s\n", name, strerror(errno));
    return status == 0 ? 1 : status;
}

/*
 * One line, kept whole in the program's data so that strings(1) finds it in
 * a program copied onto a board without its package.
 */
static void print_version(void)
{
#ifdef RTU_WRITE_REG
#define RTU_PROGRAM "rtu_write_reg"
#else
#define RTU_PROGRAM "rtu_read_reg"
#endif
    puts(RTU_PROGRAM " (" RTU_PACKAGE_NAME ") " RTU_VERSION ", libmodbus " RTU_LIBMODBUS_VERSION);
}

/* A run stopped by a signal ends as killed by it, as its caller's shell expects. */
static int end_run(int status)
{
    end_by_stop_signal();
    return status;
}

int main(int argc, char *argv[])
{
    char buf[200];
    modbus_t *ctx;
    uint16_t tab_reg[32];
    int baud, slave, address, rc;
    int status = 0;
    struct line line = {};
    const char *name = argc > 0 ? argv[0] : "";

    hold_standard_fds();
    catch_stop_signals();
    /* Any other command line of two words is a wrong count, as before. */
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version();
        return end_run(checked_output(name, 0));
    }
#ifdef RTU_WRITE_REG
    const int lowest_slave = MODBUS_BROADCAST_ADDRESS;
    if (argc != 6) {
        printf("Usage: %s <device> <baud> <slave> <address> <value> \n", name);
        printf("Example: %s /dev/ttyUSB0 9600 1 0 0\n", name);
        return end_run(checked_output(name, -1));
    }
#else
    /* Every slave would answer a broadcast read at once. */
    const int lowest_slave = 1;
    if (argc != 5) {
        printf("Usage: %s <device> <baud> <slave> <address>\n", name);
        printf("Example: %s /dev/ttyUSB0 9600 1 0\n", name);
        return end_run(checked_output(name, -1));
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
        return end_run(checked_output(name, -1));
    }
    /* A path cut short could name another device. */
    if (strlen(argv[1]) >= sizeof(buf)) {
        printf("Device path too long: at most %zu characters\n", sizeof(buf) - 1);
        return end_run(checked_output(name, -1));
    }

    memset(buf, 0, sizeof(buf));
    snprintf(buf, sizeof(buf), "%s", argv[1]);
    ctx = modbus_new_rtu(buf, baud, 'N', 8, 1);
    if (ctx == nullptr) {
        printf("Unable to create the libmodbus context");
        return end_run(checked_output(name, -1));
    }
    if (line_connect(&line, ctx, buf) == -1) {
        /* A stop signal that ended the wait for the line leaves no line. */
        if (!stop_signal)
            printf("Connection failed: %s", modbus_strerror(errno));
        modbus_free(ctx);
        return end_run(checked_output(name, -1));
    }
    modbus_set_response_timeout(ctx, 0, 500000);
    /* Without a slave, libmodbus aborts when it builds the request. */
    if (modbus_set_slave(ctx, slave) == -1) {
        printf("Invalid slave number: %s\n", modbus_strerror(errno));
        status = -1;
        goto close;
    }

#ifdef RTU_WRITE_REG
    if (!write_step(ctx, slave, address, value, &line))
        goto close;
#endif
    line_before_request(&line);
    if (stop_signal)
        goto close;
    rc = modbus_read_registers(ctx, address, 1, tab_reg);
    line_after_exchange(&line, rc);
    if (stop_signal)
        goto close;
    if (rc == 1)
        printf("Read register: %d\n", tab_reg[0]);
    else
        printf("Read register failed: %s\n", modbus_strerror(errno));

close:
    status = checked_output(name, status);
    line_close(&line, ctx);
    modbus_free(ctx);
    return end_run(status);
}
