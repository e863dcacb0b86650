#include "platform/pipe.h"

namespace orv::platform {

// The transport's sentinels, the same values on every system.
const Error ErrPipeNotFound = Error::New("pipe not found");
const Error ErrPipeBusy = Error::New("pipe busy");
const Error ErrListenerClosed = Error::New("listener closed");
const Error ErrIoTimeout = Error::New("i/o timeout");
const Error ErrEndOfStream = Error::New("EOF");

}  // namespace orv::platform
