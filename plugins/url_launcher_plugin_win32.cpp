#include "plugins/native.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

namespace {

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring converted(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), converted.data(), size);
    return converted;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The local path of a file address ("file:///C:/Tools/output/", percent-escapes as UTF-8), with
// backslashes; empty when it is none.
std::wstring pathOfFileUrl(const std::string& url)
{
    std::string rest = url.substr(5); // after "file:"
    if (rest.rfind("///", 0) == 0)
        rest = rest.substr(3);
    else if (rest.rfind("//", 0) == 0)
        rest = "\\\\" + rest.substr(2); // a share: file://server/share
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hexDigit(rest[i + 1]) >= 0 && hexDigit(rest[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigit(rest[i + 1]) * 16 + hexDigit(rest[i + 2]));
            i += 2;
        } else {
            decoded += rest[i] == '/' ? '\\' : rest[i];
        }
    }
    return wide(decoded);
}

std::string systemMessage(DWORD code)
{
    return "error " + std::to_string(code);
}

} // namespace

std::optional<std::string> plugins::native::launchUrl(const std::string& url)
{
    std::wstring target;
    if (url.rfind("file:", 0) == 0) {
        // A file address opens a folder in the file browser; it never starts a program or a document.
        target = pathOfFileUrl(url);
        DWORD attributes = target.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(target.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return std::string("not an existing folder");
    } else {
        target = wide(url);
        if (target.empty())
            return std::string("not a valid address");
    }
    // The shell wants a single-threaded apartment on the thread that calls it.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    DWORD error = GetLastError();
    if (SUCCEEDED(com))
        CoUninitialize();
    if (result > 32)
        return std::nullopt;
    return systemMessage(error != 0 ? error : static_cast<DWORD>(result));
}
