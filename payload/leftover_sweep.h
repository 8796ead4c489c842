// The folders that earlier first runs of a kept folder left beside it: a first run unpacks into a
// sibling and a damaged folder is set aside as one, and a run ended from outside leaves either.
#pragma once

// Before a first run unpacks: removes the leftovers of earlier first runs of this kept folder
// whose runs are over, when they are this user's own.
void removeEndedRunsLeftovers();
