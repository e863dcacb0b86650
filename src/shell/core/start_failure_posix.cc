/*
 * Prints the text through "%s", so percent signs in it stay literal.
 */
#include <cstdio>

#include "shell/core/start_failure.h"

namespace orv::shell {

void ReportStartFailure(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

}  // namespace orv::shell
