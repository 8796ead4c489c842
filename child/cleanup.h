// Ending a running child and removing the target directory, at the normal end and on console
// events. The cleanup lock it runs under is base/state's.
#pragma once

#include <windows.h>

BOOL WINAPI consoleControlHandler(DWORD event);
void cleanupChildAndFiles();
