#include "module_state.hpp"

namespace tolm {

// Constant-initialised: ready before any code of the module runs, on any thread.
constinit ModuleState module_state;

}  // namespace tolm
