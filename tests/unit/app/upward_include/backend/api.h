// A backend header that builds on the store, as it may.
#include "app/store/store.h"
