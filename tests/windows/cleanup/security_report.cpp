// Prints a path's security as the system reads it back, for the host tests of the kept folder.
// usage: security_report.exe PATH
// One "key=value" line per fact:
//   user=SID        the user this program runs as (its token)
//   owner=SID       the path's owner
//   protected=0|1   whether the DACL is protected from inheritance
//   dacl=0|1        whether there is a DACL at all (none: everyone has full access)
//   ace=TYPE FLAGS MASK SID  each ACE in order: type and flags in decimal, the access mask in hex
// Exit status: 0 after a report, 1 for bad use, 2 when the security cannot be read.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>

namespace {

void printSid(const char* key, PSID sid)
{
    char* text = nullptr;
    if (sid != nullptr && ConvertSidToStringSidA(sid, &text)) {
        printf("%s=%s\n", key, text);
        LocalFree(text);
    } else {
        printf("%s=none\n", key);
    }
}

bool printUser()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    union {
        TOKEN_USER user;
        unsigned char bytes[256];
    } buffer;
    DWORD size = 0;
    bool read = GetTokenInformation(token, TokenUser, &buffer, sizeof buffer, &size);
    CloseHandle(token);
    if (read)
        printSid("user", buffer.user.User.Sid);
    return read;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: security_report.exe PATH\n");
        return 1;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(argv[1], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS || !printUser()) {
        fprintf(stderr, "security_report: cannot read the security of %ls (error %lu)\n", argv[1],
                error != ERROR_SUCCESS ? error : GetLastError());
        return 2;
    }
    printSid("owner", owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    printf("protected=%d\n", (control & SE_DACL_PROTECTED) != 0 ? 1 : 0);
    printf("dacl=%d\n", dacl != nullptr ? 1 : 0);
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, index, reinterpret_cast<void**>(&header)))
            break;
        // Allowed and denied ACEs share their layout up to the SID.
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        char* sid = nullptr;
        bool named = ConvertSidToStringSidA(reinterpret_cast<PSID>(&ace->SidStart), &sid);
        printf("ace=%u %u 0x%08lx %s\n", header->AceType, header->AceFlags, static_cast<unsigned long>(ace->Mask),
               named ? sid : "none");
        if (named)
            LocalFree(sid);
    }
    LocalFree(descriptor);
    return 0;
}
