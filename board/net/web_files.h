// The page's files as the board serves them, read once at start and held in
// memory: each with its type, a hash of its content (its ETag, and the
// version in the address the page names it by, so that a browser may keep
// it for a year and still never use an old one) and its gzip form when that
// is smaller. The page itself names the board in its title.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "board/core/error.h"

namespace board {

struct WebFile {
  std::string type;   // content-type
  std::string bytes;  // as served
  std::string gzip;   // the same, gzip-compressed; empty when that saves nothing
  std::string etag;   // "\"HASH\"" (quotes included)
  bool page = false;  // the page: revalidated at each visit, never kept unasked
};

class WebFiles {
 public:
  // The page and its files from root; the page's title is title (escaped
  // for HTML). An error names the file that could not be read.
  static Result<WebFiles> load(const std::string& root, const std::string& title);
  // The file a request path names ("/" is the page; a query is ignored),
  // or null.
  const WebFile* find(std::string_view path) const;

 private:
  std::map<std::string, WebFile, std::less<>> files_;  // by path, "/" for the page
};

// The text with &, <, >, " and ' written as HTML entities.
std::string html_escape(std::string_view text);

}  // namespace board
