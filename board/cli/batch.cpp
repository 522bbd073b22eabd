// board batch: one user, typed lines from standard input, one event each.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "board/cli/commands.h"
#include "board/core/line_editor.h"
#include "board/core/log.h"
#include "board/core/services.h"

namespace board {
namespace {

// The same bytes for a person: printable ASCII as it is, ESC as \e, CR LF as
// \r\n, other bytes as \xHH.
std::string readable(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    char esc[8];
    if (c == 0x1b) {
      out += "\\e";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out + "\"";
}

std::string number_list(const std::vector<int16_t>& numbers) {
  std::string out = "[";
  for (size_t i = 0; i < numbers.size(); ++i) out += (i ? "," : "") + std::to_string(numbers[i]);
  return out + "]";
}

struct Event {
  std::string kind;  // logon, line, error
  std::string typed;
  int16_t result = 0;
  std::optional<std::string> line;
  std::string output;
  std::vector<int16_t> messages;
  std::string error;
};

void print_event(const Event& e, bool jsonl) {
  if (jsonl) {
    std::string out = "{\"event\":\"" + e.kind + "\"";
    if (e.kind != "logon") out += ",\"typed\":" + json_string(e.typed);
    if (e.kind == "error") {
      out += ",\"error\":" + json_string(e.error);
    } else {
      if (e.kind == "line") {
        out += ",\"result\":" + std::to_string(e.result);
        out += ",\"line\":" + (e.line ? json_string(*e.line) : std::string("null"));
      }
      out += ",\"output\":" + json_string(e.output);
      out += ",\"messages\":" + number_list(e.messages);
    }
    std::printf("%s}\n", out.c_str());
  } else if (e.kind == "logon") {
    std::printf("logon  messages %s  output %s\n", number_list(e.messages).c_str(),
                readable(e.output).c_str());
  } else if (e.kind == "error") {
    std::printf("typed  %s\n  refused: %s\n", readable(e.typed).c_str(), e.error.c_str());
  } else {
    std::printf("typed  %s\n  result %d  line %s\n", readable(e.typed).c_str(), e.result,
                e.line ? readable(*e.line).c_str() : "(consumed)");
    if (!e.messages.empty() || !e.output.empty()) {
      std::printf("  messages %s  output %s\n", number_list(e.messages).c_str(),
                  readable(e.output).c_str());
    }
  }
  std::fflush(stdout);
}

}  // namespace

int batch_main(const BatchOptions& options) {
  const auto caller = local_caller(options.common, options.caller);
  if (!caller) return report("batch", caller.error().message(), exit_failed);
  if (Status given = check_settings_given(options.common, options.settings); !given) {
    return report("batch", given.error().message(), exit_usage);
  }
  auto started = start_board(options.common, options.settings);
  if (!started) return report("batch", started.error().message(), exit_failed);
  Board* b = started->get();
  const bool jsonl = options.jsonl;
  Event event;
  set_message_observer([&event](int16_t n) { event.messages.push_back(n); });
  event.kind = "logon";
  const int16_t me = b->logon(caller->name, caller->keys,
                              [&event](std::string_view bytes) { event.output += bytes; });
  print_event(event, jsonl);

  std::string raw;
  while (std::getline(std::cin, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    event = Event{};
    event.typed = raw;
    Result<std::string> edited = edit_line(raw);
    if (!edited) {
      event.kind = "error";
      event.error = edited.error().message();
    } else {
      event.kind = "line";
      LineOutcome outcome = b->type_line(me, *edited);
      event.result = outcome.result;
      event.line = std::move(outcome.line);
    }
    print_event(event, jsonl);
  }
  set_message_observer(nullptr);
  b->logoff(me);
  b->finish();
  return exit_ok;
}

}  // namespace board
