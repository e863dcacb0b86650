// The devbackend command line.
#pragma once

#include <string>
#include <vector>

#include "backend.h"
#include "base/error.h"

namespace orv::devbackend {

struct Options {
  int port = 0;  // first base; 0: a free port
  int bases = 1;
  int admin_port = 0;
  std::string state_dir = "/tmp/orvanta-devbackend";
  std::string ready_file;
  std::vector<std::string> node_flags;
  std::string config_template;
  std::string signing_key;
  std::string service_id = "orvanta";
  int min_version_code = 0;
  bool publish_remote_values = true;
  BackendOptions backend;
  bool help = false;
};

// `data_dir` holds the template and the development signing key by default.
Result<Options> ParseOptions(int argc, char** argv, const std::string& data_dir);
std::string Usage();

}  // namespace orv::devbackend
