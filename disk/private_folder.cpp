#include "private_folder.h"

#include <aclapi.h>

namespace {

// Rights by which someone may put, replace or remove what a folder holds, or take the folder
// over. Reading and listing are not among them: another user seeing the files changes nothing.
constexpr ACCESS_MASK changingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                       FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                       GENERIC_ALL | MAXIMUM_ALLOWED;
// An entry of the private list reaches every file and folder made below, at any depth.
constexpr DWORD inheritedByAll = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

// The current user's SID and the well-known ones a private folder may name, looked up once.
// Written by the main thread on first use, read by it afterwards.
struct KnownSids {
    bool looked;
    bool known;
    union {
        TOKEN_USER user;
        unsigned char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } token;
    unsigned char system[SECURITY_MAX_SID_SIZE];
    unsigned char administrators[SECURITY_MAX_SID_SIZE];
    // Stands for whoever makes an entry below, who must have been allowed to write here already.
    unsigned char creatorOwner[SECURITY_MAX_SID_SIZE];
};

KnownSids sids;

// The new folder's security: descriptor, its access list (two entries with SIDs of at most
// SECURITY_MAX_SID_SIZE bytes each), and the attributes that carry them. Built once.
SECURITY_DESCRIPTOR privateDescriptor;
union {
    ACL acl;
    unsigned char bytes[sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
} privateList;
SECURITY_ATTRIBUTES privateAttributes;
bool privateBuilt;

bool lookUpSids()
{
    if (sids.looked)
        return sids.known;
    sids.looked = true;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    bool user = GetTokenInformation(token, TokenUser, &sids.token, sizeof sids.token, &size) != 0;
    CloseHandle(token);
    DWORD systemSize = sizeof sids.system;
    DWORD administratorsSize = sizeof sids.administrators;
    DWORD creatorOwnerSize = sizeof sids.creatorOwner;
    sids.known = user && CreateWellKnownSid(WinLocalSystemSid, nullptr, sids.system, &systemSize) &&
                 CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sids.administrators, &administratorsSize) &&
                 CreateWellKnownSid(WinCreatorOwnerSid, nullptr, sids.creatorOwner, &creatorOwnerSize);
    return sids.known;
}

PSID userSid()
{
    return sids.token.user.User.Sid;
}

bool buildPrivateSecurity()
{
    if (!lookUpSids())
        return false;
    return InitializeAcl(&privateList.acl, sizeof privateList, ACL_REVISION) &&
           AddAccessAllowedAceEx(&privateList.acl, ACL_REVISION, inheritedByAll, FILE_ALL_ACCESS, userSid()) &&
           AddAccessAllowedAceEx(&privateList.acl, ACL_REVISION, inheritedByAll, FILE_ALL_ACCESS, sids.system) &&
           InitializeSecurityDescriptor(&privateDescriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorOwner(&privateDescriptor, userSid(), FALSE) &&
           SetSecurityDescriptorDacl(&privateDescriptor, TRUE, &privateList.acl, FALSE) &&
           SetSecurityDescriptorControl(&privateDescriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

bool isTrustedSid(PSID sid)
{
    return EqualSid(sid, userSid()) || EqualSid(sid, sids.system) || EqualSid(sid, sids.administrators) ||
           EqualSid(sid, sids.creatorOwner);
}

// Every entry that allows a changing right names someone trusted. Entries only for what is made
// below count too: they would let others change the folder's files. Entries of other kinds
// (object and callback entries) allow in ways not read here, so one with such rights fails.
bool allowsChangesToTrustedOnly(PACL list)
{
    if (list == nullptr)
        return false;
    for (DWORD index = 0; index < list->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(list, index, &entry))
            return false;
        ACE_HEADER* header = static_cast<ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return false;
        ACCESS_ALLOWED_ACE* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & changingRights) != 0 && !isTrustedSid(&allowed->SidStart))
            return false;
    }
    return true;
}

} // namespace

SECURITY_ATTRIBUTES* privateFolderSecurity()
{
    if (!privateBuilt) {
        if (!buildPrivateSecurity())
            return nullptr;
        privateAttributes = {sizeof privateAttributes, &privateDescriptor, FALSE};
        privateBuilt = true;
    }
    return &privateAttributes;
}

bool isPrivateFolder(HANDLE folder)
{
    if (!lookUpSids())
        return false;
    PSID owner = nullptr;
    PACL list = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool isPrivate = owner != nullptr && EqualSid(owner, userSid()) && allowsChangesToTrustedOnly(list);
    LocalFree(descriptor);
    return isPrivate;
}
