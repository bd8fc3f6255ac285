// A stand-in application module for the end-to-end checks of the Windows program: it writes the
// entry arguments it gets, one UTF-8 text a line, to entry_arguments.txt beside itself, and shows an
// empty view until the window is closed.

#include "engine/app_abi.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

int frame(void*, int64_t, const QmFrameBuffer*, QmDirtyRect*)
{
    return 0;
}
void metricsChanged(void*, int32_t, int32_t, double) {}
void pointer(void*, int32_t, double, double, int32_t) {}
void key(void*, int32_t, int32_t, int32_t) {}
void fontsChanged(void*) {}
void shutdown(void*) {}

std::wstring folderOfThisModule()
{
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&folderOfThisModule), &self);
    wchar_t path[MAX_PATH * 4] = {};
    GetModuleFileNameW(self, path, MAX_PATH * 4);
    std::wstring folder = path;
    return folder.substr(0, folder.find_last_of(L'\\'));
}

} // namespace

extern "C" QM_APP_EXPORT int quillmendAppMain(const QmAppHost* host, int argumentCount, const char* const* arguments)
{
    std::wstring path = folderOfThisModule() + L"\\entry_arguments.txt";
    if (FILE* file = _wfopen(path.c_str(), L"wb")) {
        for (int i = 0; i < argumentCount; ++i)
            std::fprintf(file, "%s\n", arguments[i]);
        std::fclose(file);
    }
    static const QmAppCallbacks callbacks{nullptr, &frame, &metricsChanged, &pointer, &key, &fontsChanged, &shutdown};
    host->setCallbacks(host->context, &callbacks);
    return 0;
}
