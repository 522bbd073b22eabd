// The operator's message file compiled from its text into numbered options and messages.
#include "board/core/message_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace board {

const char* kind_name(OptionKind kind) {
  switch (kind) {
    case OptionKind::text: return "text";
    case OptionKind::yes_no: return "yesno";
    case OptionKind::character: return "char";
  }
  return "?";
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Also strips '\r', so a word or closing line from a file with CRLF ends compares equal to its
// plain form.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes the first word off rest and leaves rest trimmed, so callers can test rest.empty() to learn
// whether anything follows. From "5 yesno yes" it returns "5" and leaves "yesno yes". The word is
// a view into the same source, not a copy.
std::string_view next_word(std::string_view& rest) {
  rest = trim(rest);
  size_t end = 0;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  rest = trim(rest);
  return word;
}

// The whole of s must be digits (with an optional minus sign) and lie within lo to hi. "12a",
// "+5", an empty string and a number too large for int all give nullopt.
std::optional<int> to_number(std::string_view s, int lo, int hi) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the backslash escape at s[i], appending its byte to out and moving i
// past it; the reason when it is malformed, else empty.
std::string decode_escape(std::string_view s, size_t& i, std::string& out) {
  if (i + 1 >= s.size()) return "a backslash must be followed by an escape";
  const char e = s[i + 1];
  switch (e) {
    case 'e':
      out += '\x1b';
      i += 2;
      return {};
    case '\\':
    case '"':
    case '\'':
    case '{':
      out += e;
      i += 2;
      return {};
    case 'x': {
      // A digit past the end of s counts as -1, so a cut-off "\x4" gets the same error as a wrong
      // digit. A good pair such as "\x1b" gives 1 * 16 + 11 = 27.
      const int hi = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      const int lo = i + 3 < s.size() ? hex_digit(s[i + 3]) : -1;
      if (hi < 0 || lo < 0) return "expected two hex digits after \\x";
      // Message parts are later appended as C strings, where a zero byte would cut the text short.
      if (hi == 0 && lo == 0) return "byte 0 cannot stand in a text";
      out += static_cast<char>(hi * 16 + lo);
      i += 4;
      return {};
    }
    default: return std::string("unknown escape \\") + e + " (known: \\e \\xHH \\\\ \\\" \\' \\{)";
  }
}

// A quoted value: "..." for text, '.' for a character.
Result<std::string> unquote(std::string_view raw, char quote) {
  // The size test comes first because a lone quote is both front and back of its string, and would
  // otherwise pass as a complete pair.
  if (raw.size() < 2 || raw.front() != quote || raw.back() != quote) {
    return Error{std::string("expected a value in ") + quote + "quotes" + quote};
  }
  const std::string_view body = raw.substr(1, raw.size() - 2);
  std::string value;
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '\\') {
      if (std::string why = decode_escape(body, i, value); !why.empty()) return Error{why};
    } else if (body[i] == quote) {
      return Error{std::string("a ") + quote + " inside the value must be written \\" + quote};
    } else {
      value += body[i++];
    }
  }
  return value;
}

// The value at the start of rest: a quoted text (with its escapes) or one
// word; what follows it is left in rest.
std::string_view take_value(std::string_view& rest) {
  rest = trim(rest);
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return next_word(rest);
  const char quote = rest.front();
  // A backslash skips two characters, so an escaped quote does not end the value: in "a\"b" the
  // scan goes from 1 to 2, 4 and 5, and the value is six characters long. The skip can step past
  // the end, hence the min below. A text left unclosed is returned as all of rest, for unquote to
  // refuse.
  size_t i = 1;
  while (i < rest.size() && rest[i] != quote) i += rest[i] == '\\' ? size_t{2} : size_t{1};
  const size_t end = std::min(i + 1, rest.size());
  std::string_view value = rest.substr(0, end);
  rest = trim(rest.substr(end));
  return value;
}

// A body line ending in a backslash that is not itself escaped joins the
// next: an odd run of trailing backslashes.
bool joins_next(std::string_view line) {
  // When the line is nothing but backslashes, last is npos and the run is the whole line. A line
  // ending in three joins the next: one is the join mark and the other two decode to a single
  // backslash. A line ending in two does not join.
  const size_t last = line.find_last_not_of('\\');
  const size_t run = line.size() - (last == std::string_view::npos ? 0 : last + 1);
  return run % 2 == 1;
}

bool is_variable_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char n) {
    return std::isupper(static_cast<unsigned char>(n)) ||
           std::isdigit(static_cast<unsigned char>(n)) || n == '_';
  });
}

// Neighbouring literals are merged, even across body lines, so a message never holds two literal
// parts in a row, and empty text adds no part.
void add_literal(Message& message, std::string text) {
  if (text.empty()) return;
  if (!message.parts.empty() && !message.parts.back().variable) {
    message.parts.back().text += text;
  } else {
    message.parts.push_back({false, std::move(text)});
  }
}

// One message body line into parts; the reason when it is malformed, else
// empty.
std::string add_body_line(std::string_view line, Message& message) {
  const bool join = joins_next(line);
  // The join mark has to go before the scan, or decode_escape would refuse it as a backslash with
  // nothing after it.
  if (join) line.remove_suffix(1);
  std::string text;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '\\') {
      if (std::string why = decode_escape(line, i, text); !why.empty()) return why;
    } else if (c == '{') {
      // A brace that is never closed gives an empty name, which is_variable_name refuses, so close
      // is a real position wherever it is used below.
      const size_t close = line.find('}', i);
      const std::string_view name =
          close == std::string_view::npos ? std::string_view{} : line.substr(i + 1, close - i - 1);
      if (!is_variable_name(name)) {
        return "expected {NAME} of a text variable (write \\{ for a brace)";
      }
      // The text gathered so far goes in before the variable to keep the parts in order: "Hi
      // {NAME}!" becomes "Hi ", the variable NAME, then "!" with its line end.
      add_literal(message, std::move(text));
      // A moved-from string has an unspecified value, so it is emptied before more text is
      // gathered.
      text.clear();
      message.parts.push_back({true, std::string(name)});
      i = close + 1;
    } else if (c == '\0') {
      return "byte 0 cannot stand in a message";
    } else {
      // Copies a run of ordinary characters at once. The length 3 is explicit because the set
      // includes a zero byte, which would otherwise end it early. The character at i is none of
      // the three, so run_end lies beyond i and the loop moves on.
      const size_t run_end =
          std::min(line.find_first_of(std::string_view("\\{\0", 3), i), line.size());
      text.append(line.substr(i, run_end - i));
      i = run_end;
    }
  }
  // Whatever line ends the source uses, a body line goes out with CR LF unless it joins the next.
  if (!join) text += "\r\n";
  add_literal(message, std::move(text));
  return {};
}

// Variables count as nothing here, since their text is known only when the message is formatted;
// the size limit therefore covers literal bytes alone.
size_t literal_size(const Message& message) {
  size_t n = 0;
  for (const Segment& part : message.parts) n += part.variable ? 0 : part.text.size();
  return n;
}

// One pass over a source: its lines in order, and what has been defined.
class Compiler {
 public:
  // Keeps a view of the source and a reference to the file name, so both must outlive the
  // compiler.
  Compiler(std::string_view source, const std::string& file) : source_(source), file_(file) {}

  // The compiled file and up to max errors; each error ends its line (or
  // its message) and the lines after it are read on.
  CompileReport run(size_t max) {
    CompileReport report;
    std::string_view line;
    // The limit is tested before a line is taken, so a max of 1 stops at the first error. A
    // message takes its body lines through the same next_line, so this loop resumes after them.
    while (report.errors.size() < max && next_line(line)) {
      std::string_view rest = trim(line);
      if (rest.empty() || rest.front() == '#') continue;
      const std::string_view keyword = next_word(rest);
      Status done;
      if (keyword == "option") {
        done = option(rest);
      } else if (keyword == "message") {
        done = message(rest);
      } else {
        done = fail(line_no_, "expected 'option', 'message' or a # comment, found '" +
                                  std::string(keyword) + "'");
      }
      if (!done) report.errors.push_back(done.error());
    }
    // The results are moved out, so a Compiler is good for one run.
    report.compiled = std::move(out_);
    report.refused = std::move(refused_);
    return report;
  }

 private:
  Error fail(int line, std::string what) const { return Error{std::move(what), file_, line}; }

  bool next_line(std::string_view& line) {
    if (pos_ >= source_.size()) return false;
    size_t end = source_.find('\n', pos_);
    if (end == std::string_view::npos) end = source_.size();
    line = source_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Steps over the newline, and past the end of the source on a last line without one, which is
    // why the test above is >= and not ==. A final newline does not produce an extra empty line.
    pos_ = end + 1;
    ++line_no_;
    return true;
  }

  // Options and messages share one set of numbers: the lowest of first to
  // last that is taken already is refused.
  Status claim(int first, int last) {
    // Finds the nearest taken number at or above first in each map, with last + 1 standing for
    // none. Claiming 5 to 9 when option 7 and message 6 exist gives 7 and 6, so 6 is reported. The
    // sums are in int, so last + 1 still fits when last is 32767. Nothing is reserved here; the
    // callers insert afterwards.
    const auto o = out_.options.lower_bound(static_cast<int16_t>(first));
    const auto m = out_.messages.lower_bound(static_cast<int16_t>(first));
    const int at_o = o == out_.options.end() ? last + 1 : o->first;
    const int at_m = m == out_.messages.end() ? last + 1 : m->first;
    const int taken = std::min(at_o, at_m);
    if (taken > last) return {};
    const int defined_at = at_o <= at_m ? o->second.line : m->second.line;
    return fail(line_no_, "number " + std::to_string(taken) + " is already defined at line " +
                              std::to_string(defined_at));
  }

  // "option N[-M] KIND [MAX] VALUE [# comment]", after the keyword.
  Status option(std::string_view rest) {
    const std::string_view numbers = next_word(rest);
    const size_t dash = numbers.find('-');
    const auto first = to_number(numbers.substr(0, dash), 0, 32767);
    // Without a dash a single number is a range of one. "-5" has an empty part before its dash and
    // is refused.
    const auto last =
        dash == std::string_view::npos ? first : to_number(numbers.substr(dash + 1), 0, 32767);
    if (!first || !last || *last < *first) {
      return fail(line_no_, "expected an option number N or a range N-M after 'option'");
    }
    Result<Option> decl = declaration(rest);
    if (!decl) {
      // The numbers were readable though the declaration was not, so they are noted as refused
      // rather than simply absent. The counter is an int because an int16_t could not step past
      // 32767.
      for (int n = *first; n <= *last; ++n) refused_.insert(static_cast<int16_t>(n));
      return decl.error();
    }
    // The whole range is checked before the first insertion, so a clash anywhere in it leaves none
    // of its numbers defined.
    if (Status fresh = claim(*first, *last); !fresh) return fresh;
    auto hint = out_.options.lower_bound(static_cast<int16_t>(*first));
    for (int n = *first; n <= *last; ++n) {
      // The numbers rise and the range is free, so each belongs right before the element after the
      // last one inserted, and the hint spares a search. Each number gets its own copy of the
      // declaration.
      hint = std::next(out_.options.emplace_hint(hint, static_cast<int16_t>(n), *decl));
    }
    return {};
  }

  // The kind, its maximum and the value of an option.
  Result<Option> declaration(std::string_view& rest) {
    const std::string_view kind = next_word(rest);
    Option decl{OptionKind::yes_no, 0, {}, line_no_};
    if (kind == "yesno") {
      decl.kind = OptionKind::yes_no;
    } else if (kind == "char") {
      decl.kind = OptionKind::character;
    } else if (kind == "text") {
      decl.kind = OptionKind::text;
      const auto max = to_number(next_word(rest), 1, max_text_option);
      if (!max) return fail(line_no_, "expected the maximum length (1 to 255) after 'text'");
      decl.max_length = *max;
    } else {
      return fail(line_no_, "expected an option kind: yesno, char or text MAX");
    }
    // Only a missing value is refused here; an empty text written as "" still stands in rest and
    // goes on.
    if (rest.empty()) return fail(line_no_, "expected a value after the kind");
    const std::string_view raw = take_value(rest);
    if (!rest.empty() && rest.front() != '#') {
      return fail(line_no_, "expected the end of the line or a # comment after the value");
    }
    Result<std::string> value = parse_option_value(decl, raw);
    // parse_option_value knows neither file nor line, so its reason is wrapped again with both.
    if (!value) return fail(line_no_, value.error().what);
    decl.value = std::move(value).value();
    return decl;
  }

  // "message N <<WORD", after the keyword, then the body up to WORD.
  Status message(std::string_view rest) {
    const auto number = to_number(next_word(rest), 0, 32767);
    if (!number) return fail(line_no_, "expected a message number after 'message'");
    const std::string_view marker = next_word(rest);
    // A marker shorter than three characters has no word after "<<". Unlike an option line, this
    // one may not end in a comment.
    if (marker.size() < 3 || marker.substr(0, 2) != "<<" || !rest.empty()) {
      return fail(line_no_, "expected '<<WORD' after the message number, WORD ending the text");
    }
    if (Status fresh = claim(*number, *number); !fresh) return fresh;
    const std::string_view terminator = marker.substr(2);
    // Reading the body moves line_no_ on, so the opening line is kept for the message's own record
    // and for errors about the message as a whole.
    const int start = line_no_;
    Message m{{}, start};
    std::string_view line;
    bool closed = false;
    std::optional<Error> refused;  // the first line of the text refused; read on to its end
    while (!closed && next_line(line)) {
      // The comparison ignores blanks around the closing word, so it may be indented. The body
      // line itself is passed on untrimmed, which keeps its leading and trailing blanks in the
      // message.
      closed = trim(line) == terminator;
      if (closed) break;
      std::string why = add_body_line(line, m);
      // Only the first reason is kept, and reading goes on to the closing word so that the rest of
      // the body is not taken for options and messages.
      if (!why.empty() && !refused) refused = fail(line_no_, why);
    }
    // If the closing word never came, the error below about the missing line is reported instead
    // of the refused one.
    if (refused && closed) {
      refused_.insert(static_cast<int16_t>(*number));
      return *refused;
    }
    if (!closed) {
      return fail(start, "message " + std::to_string(*number) + " has no closing line '" +
                             std::string(terminator) + "'");
    }
    if (literal_size(m) > max_message_bytes) {
      return fail(start, "message " + std::to_string(*number) + " is longer than " +
                             std::to_string(max_message_bytes) + " bytes");
    }
    out_.messages.emplace(static_cast<int16_t>(*number), std::move(m));
    return {};
  }

  std::string_view source_;
  const std::string& file_;
  size_t pos_ = 0;
  int line_no_ = 0;
  CompiledMessages out_;
  std::set<int16_t> refused_;
};

}  // namespace

Result<std::string> parse_option_value(const Option& decl, std::string_view raw) {
  raw = trim(raw);
  switch (decl.kind) {
    case OptionKind::yes_no:
      if (raw == "yes") return std::string("Y");
      if (raw == "no") return std::string("N");
      return Error{"expected yes or no, found '" + std::string(raw) + "'"};
    case OptionKind::character: {
      // Escapes are decoded only inside quotes: '\x41' is the one byte A, while a bare \x41 is
      // four characters and is refused below.
      Result<std::string> c = !raw.empty() && raw.front() == '\''
                                  ? unquote(raw, '\'')
                                  : Result<std::string>(std::string(raw));
      if (c && c->size() != 1) return Error{"expected a single character, bare or in 'quotes'"};
      return c;
    }
    case OptionKind::text: {
      Result<std::string> t = unquote(raw, '"');
      // The length is counted in bytes after the escapes are decoded, so "\x41b" counts as 2.
      if (t && static_cast<int>(t->size()) > decl.max_length) {
        return Error{"text of " + std::to_string(t->size()) +
                     " characters is longer than its maximum of " +
                     std::to_string(decl.max_length)};
      }
      return t;
    }
  }
  return Error{"unknown kind"};
}

Result<CompiledMessages> compile_message_source(std::string_view source, const std::string& file) {
  CompileReport report = Compiler(source, file).run(1);
  if (!report.errors.empty()) return report.errors.front();
  return std::move(report.compiled);
}

Status apply_overrides(CompiledMessages& compiled, const std::map<int16_t, std::string>& overrides,
                       const std::string& file_name) {
  // The values are changed in place, and those set before a refused one stay set, so a caller must
  // drop compiled when this fails.
  for (const auto& [n, raw] : overrides) {
    auto it = compiled.options.find(n);
    if (it == compiled.options.end()) {
      return Error{"--set " + std::to_string(n) + ": " + file_name + " declares no option " +
                   std::to_string(n)};
    }
    Result<std::string> value = parse_option_value(it->second, raw);
    if (!value) return Error{"--set " + std::to_string(n) + "=" + raw + ": " + value.error().what};
    // Only the value changes; the kind, maximum length and line still come from the file.
    it->second.value = std::move(value).value();
  }
  return {};
}

CompileReport compile_message_source_fully(std::string_view source, const std::string& file,
                                           size_t max_errors) {
  return Compiler(source, file).run(max_errors);
}

}  // namespace board
