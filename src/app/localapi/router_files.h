// The page's own files, compiled into the program, and the handler that serves them.
#pragma once

#include <span>
#include <string_view>

#include "app/localapi/router_request.h"

namespace orv::app {

struct EmbeddedFile {
  std::string_view name;  // relative to the page folder, "/" separated ("index.html")
  std::string_view data;
};

// The files of src/app/frontend, embedded at build time (generated source).
std::span<const EmbeddedFile> PageFiles();

// Serves `files` to GET requests: "/" gives index.html, "/x" the file named x. Any
// other method, and any name not among the files, gets the 404 answer.
// `files` must outlive the handler.
Handler FileHandler(std::span<const EmbeddedFile> files);

// Content-Type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace orv::app
