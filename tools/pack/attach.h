// Making a launcher program: a launcher template with a file put in as its attached data. The one
// way every caller makes one: `talvek-pack pack` (with the container it has just written),
// `talvek-pack attach`, and the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "pe_image.h"

namespace talvek::pack {

struct AttachOptions {
    std::filesystem::path launcher; // the launcher template
    std::filesystem::path attachedData; // the file that becomes the attached data, normally a container
    std::filesystem::path output;
    // Resources that replace the template's of their types (the icon group and version record).
    std::vector<pe::Resource> resources = {};
};

struct AttachResult {
    std::uint64_t outputBytes = 0;
    // Things the caller should tell the user: a dropped signature, data that is not a container.
    std::vector<std::string> warnings;
};

// Writes options.output: the template with the attached data in place (see pe_image.h), streamed
// front to back through a temporary file beside the output that is renamed over it only when
// complete. The attached data is copied in bounded pieces, so memory does not grow with it. The
// output is a program: on Linux its mode is 0777 less the umask. An output that would replace one
// of the inputs or something that is not a regular file is refused before anything is written
// (checkOutput). Throws Error: badInput for a refused output or an unusable template, io for
// a file that cannot be read or written; either names its file.
AttachResult attach(const AttachOptions& options);

// Fails (exit 1, or 2 when it cannot be read) unless `launcher` is a launcher that attach can use:
// a PE32+ image whose resources can be edited and that carries the launcher's own messages. The
// commands check before any work; attach itself takes any PE32+ image.
void checkLauncherTemplate(const std::filesystem::path& launcher);

} // namespace talvek::pack
