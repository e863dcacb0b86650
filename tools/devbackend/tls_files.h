// The development certificate authority and the server certificate for
// 127.0.0.1 / localhost / ::1 that the stand-in backend serves with. Made once
// per state folder and reused afterwards, so a test or a dev build can trust the
// CA file for as long as the folder lives.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::devbackend {

struct TlsFiles {
  std::string ca_cert;      // PEM; what clients trust (ORVANTA_DEV_CA_FILE)
  std::string server_cert;  // PEM
  std::string server_key;   // PEM, mode 0600
};

// Uses the files in `dir` when all are present, otherwise makes a fresh CA and
// server certificate there (the folder is created when missing).
Result<TlsFiles> EnsureTlsFiles(const std::string& dir);

}  // namespace orv::devbackend
