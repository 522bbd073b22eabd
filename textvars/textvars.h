// The module's 257 text variables: CLR_CHAR, CLR_ABRT, CLR_INPUT and
// CLR_DC001 to CLR_DC254.
#pragma once

namespace qovran {

// Registers the whole catalogue with the host, in catalogue order.
void register_text_variables();

}  // namespace qovran
