// The state behind a Host, shared by the files that serve the module's calls
// on it (the registry, the data items, the message files, the text helpers).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/core/message_file.h"
#include "board/core/services.h"

namespace host {

struct MessageFile {
  std::string name;  // as the module named it
  board::CompiledMessages compiled;
  std::map<int16_t, board::OptionKind> read;  // options read so far, by kind
  bool open = true;
};

}  // namespace host

namespace board {

// The data items are the process's (the module links to them by name); the
// host that is not current keeps its own copy here.
struct DataItems {
  char input_line[input_line_size] = {};
  int16_t input_length = 0;
  int16_t word_count = 0;
  size_t words[max_words] = {};  // offsets into input_line
  int16_t current_user = 0;
  int16_t handler_count = 0;
  host::GlobalHandler handlers[host::global_handler_capacity] = {};
};

struct Host::State {
  std::string config_dir = ".";
  std::map<std::string, std::map<int16_t, std::string>> overrides;
  std::vector<std::unique_ptr<host::MessageFile>> files;
  std::vector<host::MessageFile*> selection;  // selected files, newest last
  std::map<int16_t, Caller> callers;
  std::vector<const Caller*> by_number;  // callers indexed by user number
  int16_t next_user = 0;
  OutputSink sink;
  MessageObserver observer;
  std::string pending;
  std::vector<host::ModuleRecord*> modules;
  std::map<std::string, host::TextVariableRoutine, std::less<>> variables;
  std::vector<std::string> variable_order;
  std::map<void*, size_t> blocks;
  size_t block_bytes = 0;
  std::string option_copy;  // what option_text returned last
  std::string module_name;  // what module_name_from_definition returned last
  char temp[8][256] = {};
  int next_temp = 0;
  size_t key_lookups = 0;
  DataItems items;  // while another host is current
};

// The current host's state: what every host:: routine works on.
inline Host::State& served() { return Host::current().state(); }

}  // namespace board
