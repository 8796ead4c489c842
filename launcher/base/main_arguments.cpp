/*
 * Loads the optional arguments resource into the launcher state, from which the two accessors then
 * answer. The text is not copied: the stored pointer leads into the launcher's own image.
 */
#include "main_arguments.h"

#include "contract/packed_contract.h"
#include "launcher/base/fatal.h"
#include "launcher/base/settings.h"
#include "launcher/base/state.h"

namespace {

// Every level takes a name and a backslash of the main program's path, at least two units.
constexpr uint32_t depthLimit = static_cast<uint32_t>(shortPathUnits / 2);

} // namespace

void readMainArguments()
{
    ResourceReader reader;
    // Without the resource the state keeps its zeros, so the accessors give nullptr and depth 0.
    if (!findSignedResource(contract::mainArgumentsResource, contract::mainArgumentsSignature,
                            contract::mainArgumentsFixedBytes, reader))
        return;
    uint32_t depth = static_cast<uint32_t>(readResourceNumber(reader, 4));
    const wchar_t* text = readResourceText(reader, contract::mainArgumentsUnits);
    // The text must end exactly at the resource's end, so leftover bytes count as damage too.
    if (depth >= depthLimit || text[0] == 0 || reader.position != reader.size)
        fatalAttachedDataHeader();
    state.mainArguments.text = text;
    state.mainArguments.depth = depth;
}

const wchar_t* mainArgumentsText()
{
    return state.mainArguments.text;
}

uint32_t mainProgramDepth()
{
    return state.mainArguments.depth;
}
