// Fixture: the engine's edge and a folder below are fine; a folder above and a
// top-level file that is not the edge are not.
#pragma once
#include "engine/engine.h"
#include "engine/netstack/netaddr.h"
#include "engine/routing/router.h"
#include "engine/instance_impl.h"
