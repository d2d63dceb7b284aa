/* Modbus RTU CRC-16 (polynomial 0xA001 reflected, start 0xFFFF), low byte first on the line. */
#ifndef RTU_CRC16_H
#define RTU_CRC16_H

#include <stddef.h>
#include <stdint.h>

static inline uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;

    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

#endif
