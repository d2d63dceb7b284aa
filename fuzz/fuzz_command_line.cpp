/*
 * libFuzzer target over the whole command-line handling of both programs.
 * The input becomes an argument vector (split at NUL bytes) for the real
 * main() of either program, compiled again from tool/main.cpp under another
 * name. The device argument is replaced by one that is not a terminal, so no
 * run ever reaches a serial line.
 *
 * Input: one selector byte, then the arguments. Bit 0 of the selector picks
 * the program, the rest picks the device.
 */

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

int rtu_read_reg_main(int argc, char *argv[]);
int rtu_write_reg_main(int argc, char *argv[]);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string devices[] = {
        "/dev/null",
        "",
        "/nonexistent/ttyUSB0",
        "/nonexistent/" + std::string(186, 'x'), /* 199 characters: the longest */
        "/nonexistent/" + std::string(187, 'x'), /* one too many */
    };

    if (size == 0)
        return 0;
    unsigned selector = data[0];
    std::vector<std::string> args;
    std::string arg;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 1)
        args.push_back(arg);
    if (args.size() > 1)
        args[1] = devices[(selector >> 1) % (sizeof(devices) / sizeof(devices[0]))];

    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    if (selector & 1)
        rtu_write_reg_main(argc, argv.data());
    else
        rtu_read_reg_main(argc, argv.data());
    return 0;
}
