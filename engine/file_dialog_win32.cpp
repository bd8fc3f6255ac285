// The file-open dialog on Windows: IFileOpenDialog on the main thread's single-threaded COM
// apartment (the one the host initialises). The request is handed to a message-only window of its
// own, so that the dialog's modal loop runs from the host's message loop and not inside a turn of
// the UI loop: the application keeps running and drawing while the dialog is open.

#include "engine/codec.h"
#include "engine/engine_core.h"
#include "engine/file_dialog.h"

#include <windows.h>
#include <shobjidl.h>

#include <memory>
#include <string>

namespace engine {

std::string utf8FromWide(const std::wstring& text);
std::wstring wideFromUtf8(const std::string& text);
HWND currentViewWindow();

namespace {

constexpr UINT openFileMessage = WM_APP + 0x52;

struct Request {
    FileFilter filter;
    QmReplyRef reply;
};

void answer(QmReplyRef reply, const codec::Envelope& envelope)
{
    auto bytes = codec::encodeEnvelope(envelope);
    qmReplySend(reply, bytes.data(), bytes.size());
}

template <typename T>
struct ComRelease {
    void operator()(T* object) const
    {
        if (object)
            object->Release();
    }
};

bool isExistingFile(const std::wstring& path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The chosen file's full path; empty when the user cancelled or the dialog could not be shown.
std::wstring showDialog(const FileFilter& filter, HWND owner)
{
    IFileOpenDialog* raw = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
            reinterpret_cast<void**>(&raw))))
        return {};
    std::unique_ptr<IFileOpenDialog, ComRelease<IFileOpenDialog>> dialog(raw);

    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions((options | FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST) & ~FOS_ALLOWMULTISELECT);

    std::wstring label = wideFromUtf8(filter.displayName());
    std::wstring patterns;
    for (const std::string& extension : filter.extensions) {
        if (!patterns.empty())
            patterns += L";";
        patterns += L"*." + wideFromUtf8(extension);
    }
    COMDLG_FILTERSPEC fileTypes{label.c_str(), patterns.c_str()};
    if (!filter.extensions.empty()) {
        dialog->SetFileTypes(1, &fileTypes);
        dialog->SetFileTypeIndex(1);
    }

    if (FAILED(dialog->Show(owner)))
        return {};
    IShellItem* rawItem = nullptr;
    if (FAILED(dialog->GetResult(&rawItem)))
        return {};
    std::unique_ptr<IShellItem, ComRelease<IShellItem>> item(rawItem);
    wchar_t* path = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path)
        return {};
    std::wstring chosen = path;
    CoTaskMemFree(path);
    return chosen;
}

void openFile(Request& request)
{
    HWND view = currentViewWindow();
    HWND owner = view ? GetAncestor(view, GA_ROOT) : nullptr;
    std::wstring path = showDialog(request.filter, owner);
    codec::Value result;
    // A name typed into the dialog may name nothing: only an existing file is an answer.
    if (!path.empty() && isExistingFile(path)) {
        codec::List chosen;
        chosen.emplace_back(utf8FromWide(path));
        result = codec::Value(std::move(chosen));
    }
    answer(request.reply, codec::Envelope::ok(std::move(result)));
}

LRESULT CALLBACK requestProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == openFileMessage) {
        std::unique_ptr<Request> request(reinterpret_cast<Request*>(lparam));
        openFile(*request);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A message-only window of the UI thread that carries out dialog requests; made on first use.
HWND requestWindow()
{
    static HWND window = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &requestProcedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"QUILLMEND_FILE_DIALOG";
        RegisterClassW(&windowClass);
        return CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
            windowClass.hInstance, nullptr);
    }();
    return window;
}

} // namespace

void handleFileSelectorMessage(const uint8_t* message, size_t size, QmReplyRef reply, void*)
{
    auto call = codec::decodeMethodCall({message, size});
    if (!call || call->method != "openFile") {
        answer(reply, codec::Envelope::error("unknown_method", "the file selector has no such method"));
        return;
    }
    auto request = std::make_unique<Request>();
    request->reply = reply;
    request->filter = filterOfCall(call->arguments);

    HWND window = requestWindow();
    if (!window || !PostMessageW(window, openFileMessage, 0, reinterpret_cast<LPARAM>(request.get()))) {
        answer(reply, codec::Envelope::error("unavailable", "the file-open dialog cannot be shown"));
        return;
    }
    request.release();
}

} // namespace engine
