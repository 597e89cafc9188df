#pragma once

#include <span>
#include <string_view>

namespace quorinth::frontend {

// One file of the control panel page as it was built into the executable.
struct EmbeddedFile {
  std::string_view path;      // relative to the page's root: "index.html", "assets/index-xxxx.js"
  std::string_view mimeType;  // "text/html", "text/javascript", "text/css", "font/woff2", ...
  std::string_view data;      // the file's bytes
};

// Every file of the built page; "index.html" is the start page. The data lives
// for the whole run of the program.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace quorinth::frontend
