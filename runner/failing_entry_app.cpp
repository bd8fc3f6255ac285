// A stand-in application module whose entry fails, as when a registration throws or the engine and
// the module do not match: the program must end with exit code 1, not show an empty window.

#include "engine/app_abi.h"

extern "C" QM_APP_EXPORT int quillmendAppMain(const QmAppHost*, int, const char* const*)
{
    return 3;
}
