// Fixture: a shell using the core.
#pragma once
#include "shell/core/page_host.h"
