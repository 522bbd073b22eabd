// For tests that look at the board's web page as a person would: headless
// Chromium driven through its DevTools protocol over a pipe (no port of its
// own to find or to leave open), the page's own script read with
// Runtime.evaluate, and a screenshot kept for a person to open.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ttest {

// A JSON value as the DevTools protocol sends it: enough to read answers.
struct Json {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  // The member name of an object, or null.
  const Json& operator[](const std::string& name) const;
  // Parses text whole; false on anything malformed.
  static bool parse(const std::string& text, Json& out);
};

// A JSON string literal for text.
std::string json_quote(const std::string& text);

// The Chromium to test with: $QOVRAN_CHROMIUM, else the first of Debian's
// names that exists; empty when there is none.
std::string find_chromium();

class Browser;

// The board page's terminal, row by row as the caller sees it: a JavaScript
// expression.
extern const char* const page_screen_text;
// Waits until the board page's terminal shows text; false at the deadline.
bool page_shows(Browser& page, const std::string& text);

class Browser {
 public:
  // Chromium started headless on a profile folder of its own, with one page
  // open at url; more flags for it in extra. Throws when it cannot be started
  // or driven.
  Browser(const std::string& chromium, const std::string& url, int width, int height,
          const std::vector<std::string>& extra = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The value of a JavaScript expression in the page (awaited when it is a
  // promise); an exception in the page throws here.
  Json evaluate(const std::string& expression);
  // Evaluates condition until it is true; false at the deadline.
  bool wait_for(const std::string& condition);
  // The page as it looks now, written to path as PNG.
  void screenshot(const std::string& path);
  // Types text into the page's focused element, as keys would.
  void type(const std::string& text);

 private:
  Json call(const std::string& method, const std::string& params, bool in_page);
  bool read_message(Json& out, int wait_ms);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string profile_;
  std::string in_;
  int next_id_ = 1;
  std::string session_;
};

}  // namespace ttest
