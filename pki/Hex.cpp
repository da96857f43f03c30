/*
 * Gives a hexadecimal digit of either case its value, and -1 otherwise.
 */
#include "pki/Hex.h"

int detail::hexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
