/*
 * Appends and copies all end in appendUnits, which scans for the terminator, so an output must
 * already hold zero-terminated text; numbers are first printed as bytes, then widened.
 */
#include "text.h"

#include <stdio.h>

namespace {

// "%lld" of any 64-bit number: at most 19 digits and a sign, and the terminator.
constexpr size_t decimalTextBytes = 21;

} // namespace

uint64_t wideTextLength(const wchar_t* text)
{
    uint64_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

void appendWideText(wchar_t* text, const wchar_t* value, uint64_t room)
{
    appendUnits(text, value, room);
}

void appendNarrowText(wchar_t* output, const char* text, uint64_t room)
{
    // Where char is signed, the byte 0xE9 would otherwise widen to 0xFFE9 instead of 0x00E9.
    appendUnits(output, reinterpret_cast<const unsigned char*>(text), room);
}

void appendDecimal(wchar_t* output, long long value, uint64_t room)
{
    char digits[decimalTextBytes];
    snprintf(digits, sizeof digits, "%lld", value);
    appendNarrowText(output, digits, room);
}

void copyWideText(wchar_t* buffer, const wchar_t* value, uint64_t room)
{
    // Empties the text first, so the append starts at unit 0; value must not lie in buffer.
    buffer[0] = 0;
    appendWideText(buffer, value, room);
}

namespace {

wchar_t foldAscii(wchar_t unit)
{
    return unit >= L'A' && unit <= L'Z' ? static_cast<wchar_t>(unit - L'A' + L'a') : unit;
}

} // namespace

bool equalsFoldingAscii(const wchar_t* left, const wchar_t* right)
{
    for (; *left != 0 && *right != 0; ++left, ++right)
        if (foldAscii(*left) != foldAscii(*right))
            return false;
    // True only if both texts ended together: "ab" against "abc" stops at 0 against 'c'.
    return *left == *right;
}
