#include "board/core/message_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view next_word(std::string_view& rest) {
  rest = trim(rest);
  size_t end = 0;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  rest = trim(rest);
  return word;
}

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
// past it; the reason when it is malformed.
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
      const int hi = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      const int lo = i + 3 < s.size() ? hex_digit(s[i + 3]) : -1;
      if (hi < 0 || lo < 0) return "expected two hex digits after \\x";
      if (hi == 0 && lo == 0) return "byte 0 cannot stand in a text";
      out += static_cast<char>(hi * 16 + lo);
      i += 4;
      return {};
    }
    default: return std::string("unknown escape \\") + e + " (known: \\e \\xHH \\\\ \\\" \\' \\{)";
  }
}

// A quoted value: "..." for text, '.' for a character.
Checked unquote(std::string_view raw, char quote) {
  Checked out;
  if (raw.size() < 2 || raw.front() != quote || raw.back() != quote) {
    out.error = std::string("expected a value in ") + quote + "quotes" + quote;
    return out;
  }
  std::string_view body = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < body.size() && out.error.empty();) {
    if (body[i] == '\\') {
      out.error = decode_escape(body, i, out.value);
    } else if (body[i] == quote) {
      out.error = std::string("a ") + quote + " inside the value must be written \\" + quote;
    } else {
      out.value += body[i++];
    }
  }
  return out;
}

// The value at the start of rest: a quoted text (with its escapes) or one
// word; what follows it is left in rest.
std::string_view take_value(std::string_view& rest) {
  rest = trim(rest);
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return next_word(rest);
  const char quote = rest.front();
  size_t i = 1;
  while (i < rest.size() && rest[i] != quote) i += rest[i] == '\\' ? 2 : 1;
  const size_t end = std::min(i + 1, rest.size());
  std::string_view value = rest.substr(0, end);
  rest = trim(rest.substr(end));
  return value;
}

std::string at(const std::string& file, int line) {
  return file + ":" + std::to_string(line) + ": ";
}

// One message body line into parts; false and an error when malformed.
std::optional<std::string> add_body_line(std::string_view line, Message& message) {
  bool join = false;
  if (!line.empty() && line.back() == '\\' && (line.size() < 2 || line[line.size() - 2] != '\\')) {
    join = true;
    line.remove_suffix(1);
  }
  auto literal = [&](std::string text) {
    if (text.empty()) return;
    if (!message.parts.empty() && !message.parts.back().variable) {
      message.parts.back().text += text;
    } else {
      message.parts.push_back({false, std::move(text)});
    }
  };
  std::string text;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '\\') {
      if (auto err = decode_escape(line, i, text); !err.empty()) return err;
    } else if (c == '{') {
      const size_t close = line.find('}', i);
      std::string_view name =
          close == std::string_view::npos ? std::string_view{} : line.substr(i + 1, close - i - 1);
      bool valid = !name.empty();
      for (char n : name)
        valid = valid && (std::isupper(static_cast<unsigned char>(n)) ||
                          std::isdigit(static_cast<unsigned char>(n)) || n == '_');
      if (!valid) return std::string("expected {NAME} of a text variable (write \\{ for a brace)");
      literal(std::move(text));
      text.clear();
      message.parts.push_back({true, std::string(name)});
      i = close + 1;
    } else if (c == '\0') {
      return std::string("byte 0 cannot stand in a message");
    } else {
      text += c;
      ++i;
    }
  }
  if (!join) text += "\r\n";
  literal(std::move(text));
  return std::nullopt;
}

size_t literal_size(const Message& message) {
  size_t n = 0;
  for (const Segment& part : message.parts) n += part.variable ? 0 : part.text.size();
  return n;
}

}  // namespace

Checked parse_option_value(const Option& decl, std::string_view raw) {
  raw = trim(raw);
  switch (decl.kind) {
    case OptionKind::yes_no:
      if (raw == "yes") return {"Y", {}};
      if (raw == "no") return {"N", {}};
      return {{}, "expected yes or no, found '" + std::string(raw) + "'"};
    case OptionKind::character: {
      Checked c =
          !raw.empty() && raw.front() == '\'' ? unquote(raw, '\'') : Checked{std::string(raw), {}};
      if (c.error.empty() && c.value.size() != 1) {
        c.error = "expected a single character, bare or in 'quotes'";
      }
      return c;
    }
    case OptionKind::text: {
      Checked t = unquote(raw, '"');
      if (t.error.empty() && static_cast<int>(t.value.size()) > decl.max_length) {
        t.error = "text of " + std::to_string(t.value.size()) +
                  " characters is longer than its maximum of " + std::to_string(decl.max_length);
      }
      return t;
    }
  }
  return {{}, "unknown kind"};
}

CompileResult compile_message_source(std::string_view source, const std::string& file) {
  CompiledMessages out;
  std::map<int16_t, int> used;  // number -> line that defined it
  int line_no = 0;
  size_t pos = 0;
  auto fail = [&](int line, const std::string& what) {
    return CompileResult{std::nullopt, at(file, line) + what};
  };
  auto next_line = [&](std::string_view& line) {
    if (pos >= source.size()) return false;
    size_t end = source.find('\n', pos);
    if (end == std::string_view::npos) end = source.size();
    line = source.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    ++line_no;
    return true;
  };
  auto claim = [&](int number, int line) -> std::optional<std::string> {
    auto [it, fresh] = used.emplace(static_cast<int16_t>(number), line);
    if (!fresh) {
      return "number " + std::to_string(number) + " is already defined at line " +
             std::to_string(it->second);
    }
    return std::nullopt;
  };

  std::string_view line;
  while (next_line(line)) {
    std::string_view rest = trim(line);
    if (rest.empty() || rest.front() == '#') continue;
    const std::string_view keyword = next_word(rest);
    if (keyword == "option") {
      const std::string_view numbers = next_word(rest);
      const size_t dash = numbers.find('-');
      auto first = to_number(numbers.substr(0, dash), 0, 32767);
      auto last =
          dash == std::string_view::npos ? first : to_number(numbers.substr(dash + 1), 0, 32767);
      if (!first || !last || *last < *first) {
        return fail(line_no, "expected an option number N or a range N-M after 'option'");
      }
      const std::string_view kind = next_word(rest);
      Option decl{OptionKind::yes_no, 0, {}, line_no};
      if (kind == "yesno") {
        decl.kind = OptionKind::yes_no;
      } else if (kind == "char") {
        decl.kind = OptionKind::character;
      } else if (kind == "text") {
        decl.kind = OptionKind::text;
        auto max = to_number(next_word(rest), 1, max_text_option);
        if (!max) return fail(line_no, "expected the maximum length (1 to 255) after 'text'");
        decl.max_length = *max;
      } else {
        return fail(line_no, "expected an option kind: yesno, char or text MAX");
      }
      if (rest.empty()) return fail(line_no, "expected a value after the kind");
      const std::string_view raw = take_value(rest);
      if (!rest.empty() && rest.front() != '#') {
        return fail(line_no, "expected the end of the line or a # comment after the value");
      }
      Checked value = parse_option_value(decl, raw);
      if (!value.error.empty()) return fail(line_no, value.error);
      decl.value = std::move(value.value);
      for (int n = *first; n <= *last; ++n) {
        if (auto err = claim(n, line_no)) return fail(line_no, *err);
        out.options.emplace(static_cast<int16_t>(n), decl);
      }
    } else if (keyword == "message") {
      auto number = to_number(next_word(rest), 0, 32767);
      if (!number) return fail(line_no, "expected a message number after 'message'");
      const std::string_view marker = next_word(rest);
      if (marker.size() < 3 || marker.substr(0, 2) != "<<" || !rest.empty()) {
        return fail(line_no, "expected '<<WORD' after the message number, WORD ending the text");
      }
      const std::string_view terminator = marker.substr(2);
      if (auto err = claim(*number, line_no)) return fail(line_no, *err);
      Message message{{}, line_no};
      const int start = line_no;
      bool closed = false;
      while (next_line(line)) {
        if (trim(line) == terminator) {
          closed = true;
          break;
        }
        if (auto err = add_body_line(line, message)) return fail(line_no, *err);
      }
      if (!closed) {
        return fail(start, "message " + std::to_string(*number) + " has no closing line '" +
                               std::string(terminator) + "'");
      }
      if (literal_size(message) > max_message_bytes) {
        return fail(start, "message " + std::to_string(*number) + " is longer than " +
                               std::to_string(max_message_bytes) + " bytes");
      }
      out.messages.emplace(static_cast<int16_t>(*number), std::move(message));
    } else {
      return fail(line_no, "expected 'option', 'message' or a # comment, found '" +
                               std::string(keyword) + "'");
    }
  }
  return CompileResult{std::move(out), {}};
}

}  // namespace board
