// Fixture: the core reaching into a shell is refused.
#pragma once
#include "shell/gtk/shell_gtk.h"
