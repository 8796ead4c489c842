// Removing a folder the launcher made, with everything below it, and nothing else.
#pragma once

// Removes folder and what is below it: every object opened without following a link and deleted
// through its handle only where the system places it exactly at the path the walk expects, so no
// link is followed and no path is shortened. Files still in use keep the walk coming back, a
// limited number of times. The caller holds the lock that guards the object path's buffers.
void removeTree(const wchar_t* folder);
