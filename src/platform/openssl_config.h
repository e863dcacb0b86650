// Whether OpenSSL may read a configuration file.
#pragma once

namespace orv::platform {

// Called first in every program, before any other OpenSSL call (libcurl's
// included): OpenSSL decides once per process whether to load its
// configuration file. On Windows it is told never to: the file's default path
// is wherever the library was built for, which a user without rights may be
// able to create, and a file there can make a privileged program load a
// module. Elsewhere the distribution's own, root-owned file stays in effect.
void KeepOpenSslFromReadingConfig();

}  // namespace orv::platform
