// Linked into every test program of the four-channel modules: it starts as the program's main
// does, with the program's differences passed to the shared modules.
#include "common/shared_setup.h"

namespace {
const bool profile_set = (quatt_shared_setup(), true);
}  // namespace
