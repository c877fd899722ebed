/*
 * Computes a CRC-32 a byte at a time from a table, and ends a record's text with it in
 * hexadecimal.
 */
#include "tree/records/record_check.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace
{

// The CRC of each byte value, made once.
std::array<std::uint32_t, 256> crc_table()
{
    std::array<std::uint32_t, 256> table{};
    // Low bit first: 128 becomes 1 after seven shifts, and the eighth gives 0xEDB88320.
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

} // namespace

std::uint32_t crc32_of(const char *data, std::size_t size)
{
    static const std::array<std::uint32_t, 256> table = crc_table();
    // Starting from zero, leading NUL bytes would leave c at zero and go uncounted. Empty data
    // gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        c = table[(c ^ static_cast<unsigned char>(data[i])) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string record_check(const std::string &text)
{
    const char digits[] = "0123456789abcdef";
    const std::uint32_t crc = crc32_of(text.data(), text.size());
    std::string check(8, '0');
    // Highest four bits first, leading zeros kept: a CRC of 0x1f gives "0000001f".
    for (int i = 0; i < 8; ++i)
        check[static_cast<std::size_t>(i)] = digits[(crc >> (28 - 4 * i)) & 0xFu];
    return check;
}

std::string checked_record(const std::string &text)
{
    // The check covers text alone, not the comma or the line end.
    return text + "," + record_check(text) + "\r\n";
}
