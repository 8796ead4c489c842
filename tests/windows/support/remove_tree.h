#pragma once

#include <string>

namespace talvek::wintest {

// Removes dir and everything below it, read-only files included. The runtime's remove_all and the
// shell's deletion stop at the classic path limit; the trees of the tests go deeper.
void removeTree(const std::wstring& dir);

} // namespace talvek::wintest
