// The module's face towards the host: its record, start-up, reload, finish.
#include "intercept/intercept.h"
#include "module/record.h"
#include "module/state.h"
#include "textvars/textvars.h"

namespace qovran {

ModuleState module_state;

// Filled where it is defined: on_logon, the host's status routine, on_finish.
host::ModuleRecord module_record = {
    {},                            // name: written at start-up
    on_logon,                      // logon_routine
    nullptr,                       // routine 2
    host::default_status_routine,  // status_routine
    nullptr,                       // routine 4
    nullptr,                       // routine 5
    nullptr,                       // routine 6
    nullptr,                       // routine 7
    nullptr,                       // routine 8
    on_finish,                     // finish_routine
};

void on_finish() { host::close_message_file(module_state.message_file); }

}  // namespace qovran

using qovran::module_state;

// Start-up. Tests no host result: the host hands out usable handles and
// blocks or stops. Text variables come before the first load, which formats
// the code tables with them.
void _INIT__MURVELTIX() {
  host::copy_bounded(qovran::module_record.name, host::module_name_from_definition("QOVRAN.MDF"),
                     sizeof qovran::module_record.name);
  host::register_module(&qovran::module_record);
  module_state.message_file = host::open_message_file("QOVRAN.MCV");
  module_state.save_buffer = static_cast<char*>(host::alloc_block(qovran::buffer_size));
  module_state.work_buffer = static_cast<char*>(host::alloc_block(qovran::buffer_size));
  module_state.out_buffer = static_cast<char*>(host::alloc_block(qovran::buffer_size));
  module_state.code_table_text = static_cast<char*>(host::alloc_block(qovran::cached_text_start));
  module_state.code_table_text2 = static_cast<char*>(host::alloc_block(qovran::cached_text_start));
  module_state.handler_installed = 0;
  qovran::register_text_variables();
  qovran::load_options();
}

void _RELOAD__QOVRAN() { qovran::load_options(); }
