// Fixture: a folder including one it builds on.
#pragma once
#include "engine/config/config.h"
