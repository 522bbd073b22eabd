// The page's files, read once at start and served from memory with their ETags and gzip forms.
#include "board/net/web_files.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <utility>

#include "board/core/file.h"

namespace board {

namespace {

// The page's own files and xterm.js's, as the build lays them out; the page
// names each, and nothing else is served.
struct Source {
  const char* path;
  const char* type;
};
constexpr Source sources[] = {
    {"board.js", "application/javascript; charset=utf-8"},
    {"board.css", "text/css; charset=utf-8"},
    {"xterm/xterm.js", "application/javascript; charset=utf-8"},
    {"xterm/xterm.css", "text/css; charset=utf-8"},
    {"xterm/addon-fit.js", "application/javascript; charset=utf-8"},
};
constexpr const char* page_file = "index.html";
constexpr const char* title_mark = "<title>QOVRAN board</title>";

// FNV-1a, 64 bits: enough to tell one version of a file from the next.
std::string content_hash(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// gzip (RFC 1952) of bytes at the best compression, or empty on failure.
std::string gzipped(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

WebFile made(std::string type, std::string bytes, bool page) {
  WebFile f{std::move(type), std::move(bytes), {}, {}, page};
  f.etag = "\"" + content_hash(f.bytes) + "\"";
  f.gzip = gzipped(f.bytes);
  if (f.gzip.size() >= f.bytes.size()) f.gzip.clear();
  return f;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<WebFiles> WebFiles::load(const std::string& root, const std::string& title) {
  WebFiles files;
  auto page_read = read_regular_file(root + "/" + page_file, "the web page", max_source_file);
  if (!page_read) return page_read.error();
  std::string page = std::move(page_read).value();
  for (const Source& s : sources) {
    auto bytes = read_regular_file(root + "/" + s.path, "a file of the web page", max_source_file);
    if (!bytes) return bytes.error();
    WebFile f = made(s.type, std::move(bytes).value(), false);
    // The page names each file by its content: "board.js?v=HASH".
    replace_all(page, std::string("\"") + s.path + "\"",
                std::string("\"") + s.path + "?v=" + f.etag.substr(1, f.etag.size() - 2) + "\"");
    files.files_.emplace(std::string("/") + s.path, std::move(f));
  }
  replace_all(page, title_mark, "<title>" + html_escape(title) + "</title>");
  files.files_.emplace("/", made("text/html; charset=utf-8", std::move(page), true));
  return files;
}

const WebFile* WebFiles::find(std::string_view path) const {
  path = path.substr(0, path.find('?'));
  if (path == "/index.html") path = "/";
  const auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace board
