// Bounded UTF-16 text in fixed buffers. Every write checks the room left, terminator counted,
// before each unit; a text that would not fit ends the launcher abnormally.
#pragma once

#include <stdint.h>
#include "launcher/base/fatal.h"

// Appends the units of value, each widened to one UTF-16 unit of the same value, to the
// zero-terminated text that starts at text; room counts the units from text to the end of its buffer.
template <typename Unit>
void appendUnits(wchar_t* text, const Unit* value, uint64_t room)
{
    uint64_t end = 0;
    while (text[end] != 0)
        ++end;
    room -= end;
    for (; *value != 0; ++value) {
        if (room < 2)
            abortBoundExceeded();
        text[end++] = static_cast<wchar_t>(*value);
        text[end] = 0;
        --room;
    }
}

// Appends value to the zero-terminated text that starts at text; room counts the units from
// text to the end of its buffer.
void appendWideText(wchar_t* text, const wchar_t* value, uint64_t room);

// Replaces the text in a buffer of room units with value.
void copyWideText(wchar_t* buffer, const wchar_t* value, uint64_t room);

// Length of a zero-terminated UTF-16 text.
uint64_t wideTextLength(const wchar_t* text);

// Equal when the units agree, ASCII letters compared without regard to case.
bool equalsFoldingAscii(const wchar_t* left, const wchar_t* right);

// Appends an 8-bit text (an ASCII text of the contract, a number printed by the C runtime) to
// the UTF-16 text at output, each byte widened to one unit.
void appendNarrowText(wchar_t* output, const char* text, uint64_t room);

// Appends value in decimal as printf's "%lld" writes it.
void appendDecimal(wchar_t* output, long long value, uint64_t room);
