/*
 * Implements the C embedding interface as a thin layer over engine::Engine. Creation fills the
 * controller step by step and records in hasEngine and hasView how far it got; the accessors and
 * the run functions consult these flags before they touch the engine. Null handles are answered
 * with a neutral result, and several calls into the engine are wrapped so that exceptions stop
 * here.
 */
#include "engine/embedder.h"

#include "engine/engine_core.h"

extern "C" {

QmViewControllerRef qmViewControllerCreate(int width, int height, const QmEngineProject* project)
{
    auto* controller = new QmViewController;
    if (!project)
        return controller;
    try {
        controller->engine.engine = std::make_unique<engine::Engine>(*project);
        // Set before start(), so a start that fails or throws still leaves the engine reachable
        // through qmViewControllerGetEngine, only without a view.
        controller->hasEngine = true;
        if (controller->engine.engine->start(width, height)) {
            controller->view.view = controller->engine.engine->view();
            controller->hasView = true;
        }
    } catch (...) {
        // A failed start leaves the controller without a view; nothing crosses to the host.
    }
    return controller;
}

void qmViewControllerDestroy(QmViewControllerRef controller)
{
    delete controller;
}

QmEngineRef qmViewControllerGetEngine(QmViewControllerRef controller)
{
    // The handle points into the controller itself: it ends with the controller and is not freed
    // separately. The same holds for the view handle.
    return controller && controller->hasEngine ? &controller->engine : nullptr;
}

QmViewRef qmViewControllerGetView(QmViewControllerRef controller)
{
    return controller && controller->hasView ? &controller->view : nullptr;
}

QmNativeWindow qmViewGetNativeWindow(QmViewRef view)
{
    return view && view->view ? view->view->nativeWindow() : nullptr;
}

bool qmViewControllerHandleTopLevelWindowProc(QmViewControllerRef, QmNativeWindow, uint32_t, uintptr_t, intptr_t, intptr_t*)
{
    // The Linux view is itself the top-level window; its events come through the engine's loop.
    return false;
}

void qmEngineReloadSystemFonts(QmEngineRef engine)
{
    if (engine && engine->engine)
        engine->engine->reloadFonts();
}

QmPluginRegistrarRef qmEngineGetRegistrarForPlugin(QmEngineRef engine, const char* pluginName)
{
    if (!engine || !engine->engine)
        return nullptr;
    try {
        // A null name is passed on as an empty one.
        return engine->engine->registrar(pluginName ? pluginName : "");
    } catch (...) {
        return nullptr;
    }
}

void qmEngineResyncOutputStreams(void)
{
    // The engine writes its diagnostics through the C streams, which follow the descriptors.
}

int qmViewControllerRunUntilClosed(QmViewControllerRef controller)
{
    if (!controller || !controller->hasView)
        return 1;
    try {
        return controller->engine.engine->runUntilClosed();
    } catch (...) {
        return 1;
    }
}

int qmViewControllerGetExitCode(QmViewControllerRef controller)
{
    if (!controller || !controller->hasView)
        return 1;
    // hasView is set only after a successful start, so the engine pointer is known to be filled
    // here.
    return controller->engine.engine->exitCode();
}

void qmRegistrarSetMessageHandler(QmPluginRegistrarRef registrar, const char* channel, QmMessageHandler handler, void* userData)
{
    if (!registrar || !channel)
        return;
    try {
        // The C signature returns nothing, so an exception ends here without a report to the
        // plug-in.
        registrar->engine->setMessageHandler(channel, handler, userData);
    } catch (...) {
    }
}

QmNativeWindow qmRegistrarGetTopLevelWindow(QmPluginRegistrarRef registrar)
{
    if (!registrar || !registrar->engine->view())
        return nullptr;
    return registrar->engine->view()->nativeWindow();
}

void qmReplySend(QmReplyRef reply, const uint8_t* envelope, size_t size)
{
    if (!reply)
        return;
    try {
        engine::sendReply(reply, envelope, size);
    } catch (...) {
    }
}

} // extern "C"
