// The attached data served from memory: a test executable that links this replaces
// FindResourceA, LoadResource, LockResource and SizeofResource, so the launcher code under test
// finds the bytes the test chose as its resource 27 of type RT_RCDATA. Every other resource
// lookup goes to the system.
#pragma once

#include <cstdint>
#include <string>

namespace served {

// What the launcher finds as its attached data from now on.
void serve(std::string resource);
// From now on the launcher finds no attached data.
void serveNothing();

// The arguments of the last FindResourceA call, and how many calls there were since serve or
// serveNothing.
struct Lookup {
    const void* module;
    std::uintptr_t name;
    std::uintptr_t type;
    int calls;
};
Lookup lastLookup();

} // namespace served
