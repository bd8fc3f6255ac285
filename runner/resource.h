#pragma once

// Resource numbers of the executable (shared by the resource script and the sources).
#define IDI_APP_ICON 101
