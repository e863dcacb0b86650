// Fixture: a shell may use the core's headers, not another shell's.
#pragma once
#include "shell/core/page_host.h"
#include "shell/win/desktop_win.h"
