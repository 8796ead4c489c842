#include "seams.h"

#include <cstdlib>
#include <utility>

namespace seams {

std::vector<DirectoryCall> directoryCalls;
WriteMode writeMode = WriteMode::passThrough;
std::vector<DWORD> writeRequests;
std::size_t failAllocationOfBytes = 0;
std::vector<std::wstring> createdFiles;
std::function<void(std::size_t, HANDLE)> afterWrite;
std::atomic<HANDLE> watchedHandle{nullptr};
std::atomic<bool> watchedHandleClosed{false};
FastFail fastFail = FastFail::asTheSystemSays;

namespace {

template <typename Function>
Function kernel32(const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

BOOL WINAPI recordingCreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security)
{
    static auto real = kernel32<decltype(&CreateDirectoryW)>("CreateDirectoryW");
    BOOL made = real(path, security);
    DWORD error = made ? 0 : GetLastError();
    // The record's own copy of the path must not meet an allocation failure meant for the launcher.
    std::size_t failing = std::exchange(failAllocationOfBytes, 0);
    directoryCalls.push_back({path, made != FALSE, error});
    failAllocationOfBytes = failing;
    SetLastError(error);
    return made;
}

BOOL WINAPI shapingWriteFile(HANDLE file, LPCVOID bytes, DWORD length, LPDWORD written, LPOVERLAPPED overlapped)
{
    static auto real = kernel32<decltype(&WriteFile)>("WriteFile");
    writeRequests.push_back(length);
    BOOL result = FALSE;
    switch (writeMode) {
    case WriteMode::passThrough:
        result = real(file, bytes, length, written, overlapped);
        break;
    case WriteMode::halves:
        result = real(file, bytes, length > 1 ? length / 2 : length, written, overlapped);
        break;
    case WriteMode::nothing:
        *written = 0;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    if (afterWrite) {
        DWORD error = GetLastError();
        afterWrite(writeRequests.size(), file);
        SetLastError(error);
    }
    return result;
}

// Other threads open objects too (a cleanup's walk); only the creation of entry files is recorded.
HANDLE WINAPI recordingCreateFileW(LPCWSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                                   DWORD disposition, DWORD flags, HANDLE templateFile)
{
    static auto real = kernel32<decltype(&CreateFileW)>("CreateFileW");
    HANDLE file = real(path, access, sharing, security, disposition, flags, templateFile);
    if (disposition == CREATE_ALWAYS) {
        DWORD error = GetLastError();
        createdFiles.push_back(path);
        SetLastError(error);
    }
    return file;
}

// The runtime and the thread library close handles too, some while they hold locks of their
// own: this seam takes none, not even a function-local static's guard.
BOOL WINAPI watchingCloseHandle(HANDLE handle)
{
    auto real = kernel32<decltype(&CloseHandle)>("CloseHandle");
    if (handle != nullptr && handle == watchedHandle.load())
        watchedHandleClosed.store(true);
    return real(handle);
}


} // namespace

void PrintTo(const DirectoryCall& call, std::ostream* out)
{
    int bytes = WideCharToMultiByte(CP_UTF8, 0, call.path.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<std::size_t>(bytes > 0 ? bytes - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, call.path.c_str(), -1, path.data(), bytes, nullptr, nullptr);
    *out << "\n    " << path << (call.succeeded ? " made" : " failed, error ") ;
    if (!call.succeeded)
        *out << call.error;
}

void clear()
{
    directoryCalls.clear();
    writeRequests.clear();
    createdFiles.clear();
    writeMode = WriteMode::passThrough;
    failAllocationOfBytes = 0;
    afterWrite = nullptr;
    watchedHandle.store(nullptr);
    watchedHandleClosed.store(false);
    fastFail = FastFail::asTheSystemSays;
}

} // namespace seams

// mingw calls imported functions through these pointers; a definition here wins over the
// import library's, so only this executable sees the replacements.
extern "C" {
void* __imp_CreateDirectoryW = reinterpret_cast<void*>(&seams::recordingCreateDirectoryW);
void* __imp_WriteFile = reinterpret_cast<void*>(&seams::shapingWriteFile);
void* __imp_CreateFileW = reinterpret_cast<void*>(&seams::recordingCreateFileW);
void* __imp_CloseHandle = reinterpret_cast<void*>(&seams::watchingCloseHandle);

// The headers declare this one without an import pointer, so the call is wrapped at link time.
BOOL WINAPI __real_IsProcessorFeaturePresent(DWORD feature);
BOOL WINAPI __wrap_IsProcessorFeaturePresent(DWORD feature)
{
    if (feature == PF_FASTFAIL_AVAILABLE && seams::fastFail == seams::FastFail::absent)
        return FALSE;
    return __real_IsProcessorFeaturePresent(feature);
}

// The launcher's malloc is the runtime's, reached by name: wrapped at link time.
void* __real_malloc(std::size_t bytes);
void* __wrap_malloc(std::size_t bytes)
{
    if (seams::failAllocationOfBytes != 0 && bytes == seams::failAllocationOfBytes)
        return nullptr;
    return __real_malloc(bytes);
}
}
