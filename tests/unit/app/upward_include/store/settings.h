// A store header that reaches up into the backend and to the top level.
#include "app/store/store_settings.h"
#include "app/backend/api.h"
#include "app/shell.h"
