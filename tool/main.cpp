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

#include <modbus.h>
#include <regex.h>
#include <sys/file.h>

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
 * take turns through an advisory lock on the device. A run that cannot get
 * it within 5 s gives up with EBUSY rather than wait for ever. Where the
 * device cannot be locked at all, the run goes on without the lock.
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

int main(int argc, char *argv[])
{
    char buf[200];
    modbus_t *ctx;
    uint16_t tab_reg[32];
    int baud, slave, address, rc;
    int status = 0;
    const char *name = argc > 0 ? argv[0] : "";

#ifdef RTU_WRITE_REG
    if (argc != 6) {
        printf("Usage: %s <device> <baud> <slave> <address> <value> \n", name);
        printf("Example: %s /dev/ttyUSB0 9600 1 0 0\n", name);
        return -1;
    }
#else
    if (argc != 5) {
        printf("Usage: %s <device> <baud> <slave> <address>\n", name);
        printf("Example: %s /dev/ttyUSB0 9600 1 0\n", name);
        return -1;
    }
#endif

    baud = decimal_int(argv[2]);
    slave = decimal_int(argv[3]);
    address = hex_or_decimal_int(argv[4]);
#ifdef RTU_WRITE_REG
    int value = hex_or_decimal_int(argv[5]);
#endif

    if (!is_valid_slave(argv[3], slave)) {
        printf("Invalid slave number: give 0 to 247 in decimal\n");
        return -1;
    }
    /* A path cut short could name another device. */
    if (strlen(argv[1]) >= sizeof(buf)) {
        printf("Device path too long: at most %zu characters\n", sizeof(buf) - 1);
        return -1;
    }

    memset(buf, 0, sizeof(buf));
    snprintf(buf, sizeof(buf), "%s", argv[1]);
    ctx = modbus_new_rtu(buf, baud, 'N', 8, 1);
    if (ctx == nullptr) {
        printf("Unable to create the libmodbus context");
        return -1;
    }
    if (modbus_connect(ctx) == -1) {
        printf("Connection failed: %s", modbus_strerror(errno));
        modbus_free(ctx);
        return -1;
    }
    if (lock_line(modbus_get_socket(ctx)) == -1) {
        printf("Connection failed: %s", modbus_strerror(errno));
        status = -1;
        goto close;
    }
    modbus_set_response_timeout(ctx, 0, 500000);
    /* Without a slave, libmodbus aborts when it builds the request. */
    if (modbus_set_slave(ctx, slave) == -1) {
        printf("Invalid slave number: %s\n", modbus_strerror(errno));
        status = -1;
        goto close;
    }

#ifdef RTU_WRITE_REG
    rc = modbus_write_register(ctx, address, static_cast<uint16_t>(value));
    if (rc != 1) {
        printf("Write register failed: %s\n", modbus_strerror(errno));
        goto close;
    }
#endif
    rc = modbus_read_registers(ctx, address, 1, tab_reg);
    if (rc == 1)
        printf("Read register: %d\n", tab_reg[0]);
    else
        printf("Read register failed: %s\n", modbus_strerror(errno));

close:
    modbus_close(ctx);
    modbus_free(ctx);
    return status;
}
